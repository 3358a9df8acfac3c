#pragma once
// What every step family works on: the attempt's browser session, the run's
// logger, the run identifiers, the execution type and the model client.

#include "browser/driver.hpp"
#include "reporting/logger_adapter.hpp"
#include "browser/step_services.hpp"

#include <memory>
#include <string>

namespace korvane::ai {
class GeminiService;
}

namespace korvane::reporting {
struct StepLogContext;
}

namespace korvane::browser {

inline constexpr const char* kReportingExecutionType = "test_execution_request";

struct StepContext {
  DriverPtr driver;
  std::shared_ptr<reporting::ContextualLoggerAdapter> logger;
  std::string key;             // the attempt's run identifier
  std::string suiteRuntimeId;  // copied into every step-level record
  std::shared_ptr<ai::GeminiService> gemini_service;
  std::string username;        // routing key of the status messages
  std::string execution_type = kReportingExecutionType;
  std::shared_ptr<StepServices> services;

  /// Only this execution type uploads screenshots and publishes most status messages.
  bool reports_to_cdn() const { return execution_type == kReportingExecutionType; }
  /// The current page title; throws what the session throws.
  std::string page_title() const;
  /// What the log-record operations need: run key, suite run id, logger.
  reporting::StepLogContext log_context() const;
};

}  // namespace korvane::browser
