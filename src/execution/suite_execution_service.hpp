#pragma once
// Entry of the pipeline for suite requests: raw suite data and preferences
// text in, typed records out to the run orchestration. Runs on the caller's
// thread until every suite has run; never fails outward.

#include "execution/run_orchestration.hpp"

#include <memory>
#include <optional>
#include <string>

namespace korvane::execution {

class TestExecutionService {
 public:
  TestExecutionService();
  /// With a given orchestrator (tests).
  explicit TestExecutionService(std::shared_ptr<TestWriterService> writer);

  /// `test_suites_data` is the list exactly as received; `pipeline_preferences_json`
  /// JSON text or null. Returns what write_test returns (nothing), or nothing when it stops early.
  void execute_tests(std::int64_t scheduler_id, std::int64_t project_id, const Json& test_suites_data,
                     const Json& pipeline_preferences_json, const std::optional<std::string>& username,
                     const std::string& execution_type = kTestExecutionRequest);

  TestWriterService& writer_service() { return *writer_service_; }

 private:
  std::shared_ptr<TestWriterService> writer_service_;
};

}  // namespace korvane::execution
