/*
 * Turns requests into Job records and hands them to the job queue, so that a caller gets a
 * "queued" or "rejected" answer without waiting for the run. Both kinds of job go through
 * submit(), which shapes the answer; they differ in the closure a worker later runs and, for a
 * single test case, in a second closure for a job dropped at shutdown. Status requests read the
 * queue's table, while script generation bypasses the queue and runs in the caller's thread.
 */
#include "execution/job_controller.hpp"

#include "common/uuid.hpp"
#include "execution/suite_execution_service.hpp"
#include "reporting/backend_logs.hpp"

namespace korvane::execution {

std::shared_ptr<TestWriterService> shared_test_writer_service() {
  static const auto writer = std::make_shared<TestWriterService>();
  return writer;
}

TestExecutionController::TestExecutionController()
    : TestExecutionController(JobQueue::instance(), shared_test_writer_service()) {}

TestExecutionController::TestExecutionController(JobQueue& queue, std::shared_ptr<TestWriterService> shared_writer)
    : queue_(queue), shared_writer_(std::move(shared_writer)) {}

model::GenericResponse<Json> TestExecutionController::submit(Job job) {
  // Copied before the job is moved into the queue, because the answer still needs the id.
  const std::string id = job.id;
  if (!queue_.submit(std::move(job))) {
    return create_action_result_instance(Json{{"status", "rejected"}, {"reason", "Queue is full"}});
  }
  return create_action_result_instance(
      Json{{"status", "queued"}, {"job_id", id}, {"queue_status", queue_.queue_status()}});
}

model::GenericResponse<Json> TestExecutionController::execute_tests(std::int64_t schedulerId, std::int64_t projectId,
                                                                    Json test_suites_data,
                                                                    Json pipeline_preferences_json,
                                                                    std::optional<std::string> username) {
  Job job{uuid::uuid4(), "multi_test", nullptr};
  // Captures by copy: the parameters are gone by the time a worker runs this.
  job.run = [=]() -> Json {
    // Each worker thread has its own service, as each worker would build one.
    thread_local TestExecutionService service;
    service.execute_tests(schedulerId, projectId, test_suites_data, pipeline_preferences_json, username,
                          kTestExecutionRequest);
    return nullptr;
  };
  return submit(std::move(job));
}

model::GenericResponse<Json> TestExecutionController::test_execute(model::TestCaseDTO test_case,
                                                                   std::optional<std::string> username) {
  Job job{uuid::uuid4(), "single_test", nullptr};
  // test_case is copied here before job.run below moves it. With the two assignments swapped, this
  // closure would hold a moved-from test case.
  job.dropped = [writer = shared_writer_, test_case, username](bool report) {
    return writer->report_dropped_test_case(test_case, username, report,
                                            reporting::TestLogService::instance().base_url());
  };
  job.run = [writer = shared_writer_, test_case = std::move(test_case), username]() -> Json {
    // The job table keeps the result for as long as the agent runs; the
    // generated script in it is what grows, and nobody reads it back.
    Json entries = writer->test_write_test(test_case, username);
    for (auto& entry : entries) {
      if (entry.is_object()) entry.erase("case");
    }
    return entries;
  };
  return submit(std::move(job));
}

model::GenericResponse<Json> TestExecutionController::get_job_status(const std::string& job_id) const {
  return create_action_result_instance(queue_.get_job_status(job_id));
}

model::GenericResponse<Json> TestExecutionController::get_job_statuses() const {
  return create_action_result_instance(queue_.get_job_statuses());
}

model::GenericResponse<Json> TestExecutionController::get_script(std::int64_t schedulerId,
                                                                 std::optional<std::int64_t> projectId,
                                                                 std::vector<model::TestSuiteDTO> testSuiteList) {
  static TestWriterService own_writer;
  Json lines = own_writer.get_python_script(schedulerId, projectId, std::move(testSuiteList));
  return create_action_result_instance(std::move(lines));
}

// Only an object can carry a status, and value() throws on other JSON types, so the type is
// checked first. An answer without data, or an object without a status, counts as not rejected.
bool TestExecutionController::is_rejected(const model::GenericResponse<Json>& answer) {
  return answer.data && answer.data->is_object() && answer.data->value("status", "") == "rejected";
}

}  // namespace korvane::execution
