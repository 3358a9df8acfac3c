// The driver of step code through the whole pipeline in backend mode
// (headless Chromium, a fresh session per attempt): suites with python steps
// are generated and run by the orchestrator, and what reaches the reference
// backend tells whether every idiom worked. Run once with the selenium package
// and once more with KORVANE_STEP_DRIVER=builtin (the built-in driver).

#include "browser_env.hpp"
#include "integration/browser/step_idioms.hpp"
#include "integration/e2e/requests.hpp"

#include "common/env.hpp"
#include "execution/run_orchestration.hpp"
#include "model/reader.hpp"

using namespace korvane;
using namespace korvane::browser;
using namespace korvane::browser::testing;

namespace {

using Json = nlohmann::ordered_json;
const char* kUser = "step-driver-user";

bool with_selenium() { return env::get_or("KORVANE_STEP_DRIVER", "") != "builtin"; }

class StepDriverTest : public ::testing::Test {
 protected:
  /// Runs one single-case suite of python steps (code given per step) on the
  /// idioms page; returns the statuses of its run-level records.
  std::vector<std::string> run_suite(std::int64_t id, const std::vector<std::string>& codes) {
    using namespace korvane::e2e;
    Json steps = Json::array(), bindings = Json::array();
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const std::int64_t step_id = id * 10 + static_cast<std::int64_t>(i) + 1;
      steps.push_back(python_step(step_id, static_cast<std::int64_t>(i) + 1, "unused"));
      bindings.push_back(binding(step_id, id, id, step_id, "code", codes[i]));
    }
    const Json suite_json = suite(id, Json::array({test_case(id, "Step driver", page("idioms.html"), steps)}), bindings);
    execution::TestWriterService service;
    service.write_test(id, 42, {model::read_record<model::TestSuiteDTO>(suite_json)}, Json::object(), kUser,
                       execution::kTestCaseExecutionRequest);
    std::vector<std::string> out;
    for (const auto& r : backend().test_logs())
      if (r["testSchedulerId"] == id) out.push_back(r["status"].get<std::string>());
    return out;
  }

  /// The detail record of one step ("" when there is none): status and log.
  std::pair<std::string, std::string> step_outcome(std::int64_t step_id) {
    for (const auto& d : backend().test_log_details()) {
      const Json& sid = d["testStepId"];
      if (sid == step_id || sid == std::to_string(step_id))
        return {d.value("status", std::string()), d.value("log", std::string())};
    }
    return {};
  }
};

TEST_F(StepDriverTest, EverydayIdiomsWorkInOnePythonStep) {
  const auto statuses = run_suite(1701, {korvane::testing::step_idioms_code(with_selenium())});
  const auto [status, log] = step_outcome(17011);
  EXPECT_EQ(status, "SUCCESS") << log;
  EXPECT_EQ(statuses, (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
}

TEST_F(StepDriverTest, QuittingFromStepCodeIsIgnoredAndTheRunGoesOn) {
  struct Case {
    std::string quit;
    bool needs_selenium;
  };
  const std::vector<Case> cases = {
      {"self.driver.quit()", false},
      {"from selenium.webdriver.remote.command import Command\nself.driver.execute(Command.QUIT)", true},
      {"with self.driver as d:\n    d.title", true},
  };
  const std::string afterwards =
      "self.driver.find_element(By.ID, 'arm').click()\n"
      "assert self.driver.title == 'Everyday selenium'\n";
  std::int64_t id = 1710;
  for (const auto& c : cases) {
    if (c.needs_selenium && !with_selenium()) continue;
    SCOPED_TRACE(c.quit);
    ++id;
    // The orchestrator gives the test-suite logger its own handlers, which write to standard output.
    ::testing::internal::CaptureStdout();
    const auto statuses = run_suite(id, {c.quit, afterwards});
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(step_outcome(id * 10 + 1).first, "SUCCESS") << step_outcome(id * 10 + 1).second;
    EXPECT_EQ(step_outcome(id * 10 + 2).first, "SUCCESS") << step_outcome(id * 10 + 2).second;
    EXPECT_EQ(statuses, (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
    EXPECT_NE(output.find("WARNING - The browser session belongs to the run: quitting it from step code is ignored"),
              std::string::npos);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new BrowserEnvironment());
  return RUN_ALL_TESTS();
}
