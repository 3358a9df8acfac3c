#pragma once
// Run orchestration: test records become step scripts, and every script runs
// in the embedded interpreter against a browser session, with retries and the
// run-level records.

#include "common/python_json.hpp"
#include "model/records.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::ai {
class GeminiService;
}
namespace korvane::browser {
class SeleniumHelper;
}
namespace korvane::reporting {
class ContextualLoggerAdapter;
}

namespace korvane::execution {

using Json = python_json::Json;

inline constexpr const char* kTestExecutionRequest = "test_execution_request";
inline constexpr const char* kTestCaseExecutionRequest = "test_case_execution_request";

/// How the pipeline preferences are read.
struct RunPreferences {
  /// `retry_count`: whole numbers, numbers truncated toward zero, texts of a
  /// whole number (blanks around allowed), true = 1, false = 0; else 0.
  /// Values beyond the 64-bit range saturate at its ends.
  static std::int64_t retry_count(const Json& preferences);
  /// The most retries a run makes; a larger count from the backend is cut
  /// to it (an attempt costs a browser session and minutes of work).
  static constexpr std::int64_t kMaxRetryCount = 100;
  /// Attempts for a retry count: one more than the count, at least one, at
  /// most kMaxRetryCount + 1.
  static std::int64_t attempts(std::int64_t retry_count);
  /// `continue_on_failure`: true when its text form, lower-cased, is "true".
  static bool continue_on_failure(const Json& preferences);
  /// `platform`, capitalised; "Chrome" when absent.
  static std::string platform(const Json& preferences);
};

class TestWriterService {
 public:
  virtual ~TestWriterService() = default;

  /// Generates and runs every suite in order.
  virtual void write_test(std::int64_t schedulerId, std::int64_t projectId,
                          std::vector<model::TestSuiteDTO> testSuiteList, const Json& pipelinePreferences,
                          const std::optional<std::string>& username,
                          const std::string& execution_type = kTestExecutionRequest);

  /// Generates and runs one test case; returns the script entries it built
  /// (one, or none when generation failed). Never throws.
  virtual Json test_write_test(model::TestCaseDTO testCaseDTO, const std::optional<std::string>& username);

  /// A queued test case dropped at exit before it ran: logged with its id
  /// and, when `report`, sent as a FAILED run record to the backend at
  /// `base_url` (short time limits: the agent is leaving). False when the
  /// backend was tried and gave nothing back.
  virtual bool report_dropped_test_case(const model::TestCaseDTO& testCaseDTO,
                                        const std::optional<std::string>& username, bool report,
                                        const std::optional<std::string>& base_url) const;

  /// Runs the entries with retries.
  void run_tests(const Json& test_script_list, const std::shared_ptr<ai::GeminiService>& geminiService,
                 const Json& pipelinePreferences, const std::optional<std::string>& username,
                 std::optional<std::int64_t> testCaseId, std::optional<std::int64_t> testsuiteId,
                 const std::string& execution_type = kTestExecutionRequest);

  /// Runs one entry's script once; reports the run-level outcome and throws
  /// the script's error after reporting it.
  void run_test_case(const std::shared_ptr<browser::SeleniumHelper>& seleniumHelper, const Json& test_case,
                     const reporting::ContextualLoggerAdapter& logger);

  /// The standalone scripts of the suites, all lines in one list.
  std::vector<std::string> get_python_script(std::int64_t schedulerId, std::optional<std::int64_t> projectId,
                                             std::vector<model::TestSuiteDTO> testSuiteList);

 protected:
  /// The model client of a run, or null (with its log line) when it cannot be had.
  std::shared_ptr<ai::GeminiService> make_gemini_service(const reporting::ContextualLoggerAdapter& logger);
};

/// The script entry of one script.
Json make_script_entry(const std::vector<std::string>& lines, Json platform, Json schedulerId, Json projectId,
                       Json suiteRuntimeId, Json username);

}  // namespace korvane::execution
