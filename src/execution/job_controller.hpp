#pragma once
// Queues test jobs on the process's job queue and answers at once with a
// uniform result record.

#include "execution/job_queue.hpp"
#include "execution/run_orchestration.hpp"
#include "model/results.hpp"

#include <optional>
#include <string>

namespace korvane::execution {

class TestExecutionController : public model::BaseController {
 public:
  /// On the process-wide queue (started with its workers on first use).
  TestExecutionController();
  /// On a given queue and orchestrator (tests).
  TestExecutionController(JobQueue& queue, std::shared_ptr<TestWriterService> shared_writer);

  /// Queues a "multi_test" job.
  model::GenericResponse<Json> execute_tests(std::int64_t schedulerId, std::int64_t projectId, Json test_suites_data,
                                             Json pipeline_preferences_json, std::optional<std::string> username);
  /// Queues a "single_test" job.
  model::GenericResponse<Json> test_execute(model::TestCaseDTO test_case, std::optional<std::string> username);

  model::GenericResponse<Json> get_job_status(const std::string& job_id) const;
  model::GenericResponse<Json> get_job_statuses() const;
  model::GenericResponse<Json> get_script(std::int64_t schedulerId, std::optional<std::int64_t> projectId,
                                          std::vector<model::TestSuiteDTO> testSuiteList);

  /// Whether an answer of execute_tests / test_execute says the job was refused.
  static bool is_rejected(const model::GenericResponse<Json>& answer);

 private:
  model::GenericResponse<Json> submit(Job job);

  JobQueue& queue_;
  std::shared_ptr<TestWriterService> shared_writer_;
};

/// The orchestrator shared by every single test-case job of the process.
std::shared_ptr<TestWriterService> shared_test_writer_service();

}  // namespace korvane::execution
