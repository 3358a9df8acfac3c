#pragma once
// What the run-level and step-level log records need from the step runtime:
// the attempt's run identifier, the suite run identifier and the runtime's
// contextual logger. SeleniumHelper holds one and calls the two operations
// below for `createAndSendTestLog` and `createAndSendTestLogDetail`.
//
// Their arguments arrive from step scripts as JSON values and go through the
// record rules, so a step id written as "42" becomes 42 and a value the rules
// reject is an error (model::ValidationError).

#include "common/python_json.hpp"
#include "reporting/logger_adapter.hpp"
#include "reporting/backend_logs.hpp"

#include <optional>
#include <string>

namespace korvane::reporting {

struct StepLogContext {
  /// The attempt's run identifier: `runtimeId` / `runTimeId` of every record.
  std::string key;
  /// The run's suite runtime identifier.
  std::string suiteRuntimeId;
  /// The runtime's own logger (the run's contextual "testsuite" logger).
  ContextualLoggerAdapter logger;
  /// Where the records go; the process-wide service when null.
  const TestLogService* service = nullptr;

  const TestLogService& rest() const { return service ? *service : TestLogService::instance(); }
};

/// Builds a TestLog (id null, runtimeId = context key) and posts it.
/// A rejected value or an empty runtimeId / suiteRuntimeId is logged as
/// "Log gönderilemedi: {error}" and thrown; a post that yields nothing is only
/// logged. `extra_data` has no field in the record: it is encoded (so bad
/// data still fails) and not sent.
void createAndSendTestLog(const StepLogContext& context, const Json& status, const Json& schedulerId,
                          const Json& projectId, const Json& suiteRuntimeId,
                          const std::optional<Json>& extra_data = std::nullopt);

/// Builds a TestLogDetail whose `seconds` is the time elapsed since
/// `seconds` (a start time in seconds since the epoch) and posts it, printing
/// what it does. A rejected value is thrown before anything is printed or
/// sent; failures the post absorbs end normally.
void createAndSendTestLogDetail(const StepLogContext& context, const Json& log, const Json& stepId,
                                const Json& sspath, const Json& status, double seconds, const Json& pageName,
                                const Json& suiteRuntimeId);

/// Seconds since the epoch, with the fraction (the step runtime's start times).
double epoch_seconds_now();

}  // namespace korvane::reporting
