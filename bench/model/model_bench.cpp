// Reading and validating a large suite list: our reader against pydantic v1
// models of the same records (Debian's python3-pydantic), on the same bytes,
// in the same run. Prints MB/s of both and their ratio.
//
//   model_bench [suites=200] [rounds=3]

#include "common/python_json.hpp"
#include "model/reader.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using korvane::python_json::Json;

namespace {

// Builds the whole document in memory and returns it as JSON text. Case and step ids are running
// numbers over the entire list, so no two cases or steps share one: with 10 cases and 30 steps,
// case 3 of suite 2 gets id 23, and its step 4 gets 23 * 30 + 4 = 694.
std::string generate_suite_list(int suites, int cases, int steps) {
  Json list = Json::array();
  for (int s = 0; s < suites; ++s) {
    Json case_list = Json::array();
    for (int c = 0; c < cases; ++c) {
      const int case_id = s * cases + c;
      Json step_list = Json::array();
      for (int k = 0; k < steps; ++k) {
        const int step_id = case_id * steps + k;
        Json params = Json::array();
        // Each step takes two consecutive parameter ids, 2n and 2n + 1, so they cannot collide
        // with a neighbour's: step 694 uses 1388 and 1389.
        params.push_back({{"id", step_id * 2}, {"key", "xpath"}, {"value", "//form[@id='login']//input[@name='user" + std::to_string(k) + "']"},
                          {"tagName", "input"}, {"actionId", step_id}});
        params.push_back({{"id", step_id * 2 + 1}, {"key", "css_selector"}, {"value", "#login > input.user"},
                          {"tagName", "input"}, {"actionId", step_id}});
        // The parameter text has non-ASCII letters on purpose of the data itself, so string
        // handling beyond plain ASCII is part of what both sides are timed on.
        step_list.push_back({{"id", step_id},
                             {"testStepType", "TEST_STEP"},
                             {"stepOrderNumber", k + 1},
                             {"testStepParameters", Json::array({Json{{"id", step_id}, {"stepId", step_id}, {"key", "text"}, {"value", "Kullanıcı adı " + std::to_string(k)}}})},
                             {"actionDTO", {{"id", step_id},
                                            {"actionName", "Type user name"},
                                            {"actionDescription", "Types the user name into the login form"},
                                            {"actionType", "sendKeys"},
                                            {"pageName", "Login"},
                                            {"platform", "WEB"},
                                            {"actionParameters", params},
                                            {"successMessage", "Typed"},
                                            {"errorMessage", "Could not type"}}},
                             {"createdDate", "2024-05-01T10:00:00"}});
      }
      case_list.push_back({{"testCaseId", case_id},
                           {"testCaseName", "Login case " + std::to_string(case_id)},
                           {"testCaseDescription", "Logs in and checks the dashboard"},
                           {"platform", "WEB"},
                           {"template", false},
                           {"projectId", 12},
                           {"stepList", step_list},
                           {"testCaseParameters", Json::array()},
                           {"startPageUrl", "https://example.invalid/login"}});
    }
    list.push_back({{"id", s},
                    {"testSuiteName", "Suite " + std::to_string(s)},
                    {"testSuiteDescription", "Regression"},
                    {"platform", "WEB"},
                    {"browser", "chrome"},
                    {"active", true},
                    {"projectId", 12},
                    {"caseList", case_list},
                    {"testSuiteParameters", Json::array({Json{{"id", 1}, {"suiteId", s}, {"key", "text"}, {"value", "x"}, {"relatedParamId", "suite:1;case:2;step:3"}}})},
                    {"projectPreferenceDTOS", Json::array({Json{{"projectId", 12}, {"key", "retry"}, {"value", "2"}}})}});
  }
  return list.dump();
}

}  // namespace

// The two sides run one after the other and so do not compete for the processor. The exit status
// is 1 when the reader loses suites or the baseline fails; the ratio itself does not affect it.
int main(int argc, char** argv) {
  const int suites = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Built before any clock starts. The defaults give 200 * 10 * 30 = 60,000 steps.
  const std::string text = generate_suite_list(suites, 10, 30);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("input: %d suites x 10 cases x 30 steps, %.1f MB\n", suites, mb);

  // Larger than any real timing, so the first round replaces it.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    // The view hands over the text without copying it. The result is freed at the end of the
    // round, after the clock was read, so its destruction is not timed.
    const auto read = korvane::model::read_suite_list(std::string_view(text));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (read.size() != static_cast<std::size_t>(suites)) return 1;
    // The fastest round counts, being the one least disturbed by cold caches and other processes.
    best = std::min(best, seconds);
  }
  const double ours = mb / best;
  std::printf("reader (parse + validate): %.1f MB/s\n", ours);

  // The process id keeps simultaneous runs from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("korvane_model_bench_" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the data is flushed before Python
  // opens the file.
  std::ofstream(path, std::ios::binary) << text;
  const std::string script = std::string(KORVANE_BENCH_DIR) + "/pydantic_models.py";
  const std::string command = "/usr/bin/python3 '" + script + "' '" + path.string() + "' 1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[64] = {};
  const bool got = pipe && std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  // Waits for the child to exit, which makes removing its input safe. The value is a wait status,
  // so an exit code of 1 normally shows as 256.
  const int status = pipe ? ::pclose(pipe) : -1;
  // Comes before the failure check so that a failed baseline leaves no file behind.
  std::filesystem::remove(path);
  if (!got || status != 0) {
    std::fprintf(stderr, "pydantic baseline failed (status %d)\n", status);
    return 1;
  }
  // Takes the leading number of the line and ignores the newline after it.
  const double theirs = std::atof(buffer);
  std::printf("pydantic v1 (json.loads + parse_obj_as): %.2f MB/s\n", theirs);
  // Above 1 means the reader is faster: 100 MB/s against 20 MB/s prints 5.0x.
  std::printf("ratio: %.1fx\n", ours / theirs);
  return 0;
}
