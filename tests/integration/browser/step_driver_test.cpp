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
  std::vector<std::string> run_suite(std::int64_t id, const std::vector<std::string>& codes,
                                     const std::string& execution_type = execution::kTestCaseExecutionRequest) {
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
                       execution_type);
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


// A value a page cannot receive is the step's mistake, reported as selenium
// reports it, never sent as its text; JSON values and elements still pass.
TEST_F(StepDriverTest, ScriptArgumentsThatAreNotJsonRaiseTypeError) {
  const std::string code = R"PY(
unsendable = [
    ("the driver", self.driver, "Object of type WebDriver is not JSON serializable"),
    ("the driver in a list in a dict", {"k": [1, self.driver]}, "Object of type WebDriver is not JSON serializable"),
    ("an object", object(), "Object of type object is not JSON serializable"),
    ("a set", {1, 2}, "Object of type set is not JSON serializable"),
    ("bytes", b"x", "Object of type bytes is not JSON serializable"),
    ("a tuple key", {(1, 2): "v"}, "keys must be str, int, float, bool or None, not tuple"),
]
calls = [("execute_script", "return arguments[0]"), ("execute_async_script", "arguments[1](arguments[0])")]
for label, value, message in unsendable:
    for method, script in calls:
        try:
            getattr(self.driver, method)(script, value)
        except TypeError as e:
            assert str(e) == message, (method, label, str(e))
        else:
            raise AssertionError(f"{method} sent {label}")
sent = {"list": [1, 2.5, None, True, "x"], "nested": {"empty": []}, "tuple": (1, 2)}
back = {"list": [1, 2.5, None, True, "x"], "nested": {"empty": []}, "tuple": [1, 2]}
for method, script in calls:
    assert getattr(self.driver, method)(script, sent) == back, method
keys = {2: "a", True: "b", None: "c", 1.5: "d"}
assert self.driver.execute_script("return arguments[0]", keys) == {"2": "a", "true": "b", "null": "c", "1.5": "d"}
arm = self.driver.find_element(By.ID, "arm")
assert self.driver.execute_script("return arguments[0].id", arm) == "arm"
)PY";
  std::int64_t id = 1720;
  for (const char* type : {execution::kTestCaseExecutionRequest, execution::kTestExecutionRequest}) {
    SCOPED_TRACE(type);
    ++id;
    const auto statuses = run_suite(id, {code}, type);
    const auto [status, log] = step_outcome(id * 10 + 1);
    EXPECT_EQ(status, "SUCCESS") << log;
    EXPECT_EQ(statuses, (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new BrowserEnvironment());
  return RUN_ALL_TESTS();
}
