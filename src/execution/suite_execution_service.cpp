/*
 * Turns raw suite JSON and preferences text into typed values, then hands them to the writer
 * service, which does the generating and running. Empty suite data ends the call first, then the
 * preferences are parsed, then the suites converted, so no test starts on a half-read request.
 * Preferences text that is not JSON falls back to an empty object, while suites that fail
 * validation stop the call. Exceptions derived from std::exception end in the log, so the caller
 * cannot tell a failed run from a finished one.
 */
#include "execution/suite_execution_service.hpp"

#include "common/logging.hpp"
#include "common/peer_json.hpp"
#include "model/reader.hpp"

#include <stdexcept>

namespace korvane::execution {
namespace {

logging::Logger& log() { return logging::get_logger("execution.test_execution_service"); }

}  // namespace

TestExecutionService::TestExecutionService() : writer_service_(std::make_shared<TestWriterService>()) {}

TestExecutionService::TestExecutionService(std::shared_ptr<TestWriterService> writer)
    : writer_service_(std::move(writer)) {}

void TestExecutionService::execute_tests(std::int64_t scheduler_id, std::int64_t project_id,
                                         const Json& test_suites_data, const Json& pipeline_preferences_json,
                                         const std::optional<std::string>& username,
                                         const std::string& execution_type) {
  try {
    log().info("--- TestExecutionService.execute_tests STARTED ---");
    // Null, [], {} and "" count as empty; another wrong type, such as a number, goes on to
    // read_suite_list.
    if (test_suites_data.is_null() || (test_suites_data.is_array() && test_suites_data.empty()) ||
        (test_suites_data.is_object() && test_suites_data.empty()) ||
        (test_suites_data.is_string() && test_suites_data.get_ref<const std::string&>().empty())) {
      log().error("Received empty test_suites_data. Aborting.");
      return;
    }

    Json preferences = Json::object();
    if (!pipeline_preferences_json.is_null()) {
      // An already parsed object is refused too: the throw reaches the outer handler, and no suite
      // runs.
      if (!pipeline_preferences_json.is_string()) {
        throw std::invalid_argument("pipeline_preferences_json must be text, got " +
                                    std::string(pipeline_preferences_json.type_name()));
      }
      const auto& text = pipeline_preferences_json.get_ref<const std::string&>();
      if (!text.empty()) {
        try {
          preferences = peer_json::parse<Json>(text);
          log().info("Pipeline preferences parsed successfully: " + python_json::repr(preferences));
        } catch (const Json::parse_error&) {
          log().error("Could not parse pipeline_preferences_json string.");
          preferences = Json::object();
        }
      }
    }

    log().info("Converting raw test_suites_data into TestSuiteDTO objects...");
    std::vector<model::TestSuiteDTO> suites;
    try {
      suites = model::read_suite_list(test_suites_data);
    } catch (const model::ValidationError& e) {
      // Returning here keeps write_test from being called with an empty list in place of the
      // rejected one.
      log().error(std::string("Validation failed while converting test_suites_data to TestSuiteDTO: ") + e.what(),
                  logging::current_exception_text());
      return;
    }
    log().info("Successfully parsed " + std::to_string(suites.size()) + " TestSuiteDTO objects.");

    log().info("Forwarding data to TestWriterService.write_test...");
    writer_service_->write_test(scheduler_id, project_id, std::move(suites), preferences, username, execution_type);
    log().info("TestWriterService.write_test finished. Result: None");
  } catch (const std::exception& e) {
    log().error(std::string("An error occurred in execute_tests: ") + e.what(), logging::current_exception_text());
  }
}

}  // namespace korvane::execution
