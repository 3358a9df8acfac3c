// The contract between the two script generators and the step runtime: every
// `seleniumHelper.<operation>(...)` line either generator writes must bind to
// the real operation of `korvane_runtime.SeleniumHelper`. The generated
// scripts run against a checker that binds each call to a signature read from
// the real binding (pybind11 writes it as the first line of the docstring)
// without calling it, so no browser is needed and nothing can drift apart
// unseen.

#include "browser/value_store.hpp"
#include "python/interpreter.hpp"
#include "python/runtime_module.hpp"
#include "scriptgen/script_writer.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace kp = korvane::python;
namespace model = korvane::model;
using korvane::scriptgen::TestWriterHelper;

namespace {

// Every action type either generator knows, with the locator and parameters
// that make both generators write their line.
const std::vector<std::string> kActionTypes = {
    "click",     "type",         "hover",         "double_click", "right_click",
    "check",     "select_option_by_text",         "visibility_check",
    "commands",  "python",       "javascript",    "fileupload",   "accept_alert",
    "dismiss_alert", "ai",       "get",           "assertion",    "jmeter",
};

model::TestStepDTO step_of(const std::string& type, std::int64_t id) {
  model::ActionDTO action;
  action.id = 100 + id;
  action.actionName = "x = 1";
  action.actionType = type;
  action.successMessage = "ok";
  action.errorMessage = "bad";
  action.actionParameters.push_back({1, "ID", "name", "input", 100 + id});
  action.actionParameters.push_back({2, "XPATH", "//input", "input", 100 + id});
  model::TestStepDTO step;
  step.id = id;
  step.stepOrderNumber = id;
  step.actionDTO = std::move(action);
  // A single-case python step writes its text into the script as code.
  step.testStepParameters.push_back(
      {std::nullopt, id, "text", type == "python" ? "x = 1" : "http://127.0.0.1:1/plan.jmx"});
  step.testStepParameters.push_back({std::nullopt, id, "$stored", "$stored"});
  return step;
}

model::TestCaseDTO case_with_every_type() {
  model::TestCaseDTO c;
  c.id = 9;
  c.testCaseName = "Every action";
  c.testCaseDescription = "contract";
  c.platform = "web";
  c.projectId = 5;
  for (std::size_t i = 0; i < kActionTypes.size(); ++i)
    c.stepList.push_back(step_of(kActionTypes[i], static_cast<std::int64_t>(i + 1)));
  return c;
}

// Suite bindings give the plain "text" key of every step a value, so lines
// that need one (jmeter) are written.
model::TestSuiteDTO suite_of(const model::TestCaseDTO& c, bool two_cases) {
  model::TestSuiteDTO s;
  s.id = 4;
  s.testSuiteName = "Suite";
  s.platform = "web";
  s.projectId = 5;
  s.caseList.push_back(c);
  if (two_cases) s.caseList.push_back(c);
  for (const auto& step : c.stepList) {
    s.testSuiteParameters.push_back({step.id, 1, "text", "http://127.0.0.1:1/plan.jmx",
                                     korvane::scriptgen::related_param_key(s.id, c.id, step.id)});
  }
  return s;
}

constexpr const char* kChecker = R"PY(
import inspect, korvane_runtime

def _split_top(text):
    parts, depth, quote, cur = [], 0, None, ""
    for ch in text:
        if quote:
            cur += ch
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts

def signature_of(fn):
    # "name(self: T, stepId: object, by: object = None, *args, **kwargs) -> R"
    first = fn.__doc__.strip().splitlines()[0]
    inner = first[first.index("(") + 1:first.rindex(")")]
    params = []
    for part in _split_top(inner):
        if part.startswith("**"):
            params.append(inspect.Parameter(part[2:], inspect.Parameter.VAR_KEYWORD))
        elif part.startswith("*"):
            params.append(inspect.Parameter(part[1:], inspect.Parameter.VAR_POSITIONAL))
        else:
            name = part.split(":")[0].strip()
            has_default = " = " in part
            params.append(inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                            default=None if has_default else inspect.Parameter.empty))
    return inspect.Signature(params)

class Checker:
    def __init__(self):
        self.calls, self.failures = [], []
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        def call(*args, **kwargs):
            self.calls.append(name)
            operation = getattr(korvane_runtime.SeleniumHelper, name, None)
            if operation is None:
                self.failures.append(f"{name}: no such operation")
                return None
            try:
                signature_of(operation).bind(self, *args, **kwargs)
            except TypeError as e:
                self.failures.append(f"{name}{args!r}{kwargs!r}: {e}")
        return call
)PY";

class RuntimeContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kp::start(); }

  // Runs the script against the checker; answers the operations called and
  // the calls that do not bind.
  static std::pair<std::vector<std::string>, std::vector<std::string>> check(const std::vector<std::string>& lines) {
    std::string script;
    for (const auto& line : lines) script += line + "\n";
    py::gil_scoped_acquire gil;
    py::dict checker_ns;
    py::exec(kChecker, checker_ns);
    auto runtime = kp::import_runtime_module();
    py::object checker = checker_ns["Checker"]();
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["seleniumHelper"] = checker;
    ns["shared_data"] = py::list();
    ns["shared_data_key"] = "run-key";
    ns["driver"] = py::none();
    ns["By"] = runtime.attr("By");
    ns["ActionParameterDTO"] = runtime.attr("ActionParameterDTO");
    ns["suiteRuntimeId"] = "suite-run";
    ns["username"] = "tester";
    auto result = kp::run_script(script, ns);
    EXPECT_TRUE(result.ok) << result.trace << "\n" << script;
    return {checker.attr("calls").cast<std::vector<std::string>>(),
            checker.attr("failures").cast<std::vector<std::string>>()};
  }

  static TestWriterHelper helper() {
    return TestWriterHelper([](std::int64_t, const std::string& key) -> std::optional<korvane::scriptgen::Json> {
      return korvane::scriptgen::Json{{"data", {{"key", key}, {"value", "stored value"}}}};
    }, [](const std::string&) {});
  }
};

TEST_F(RuntimeContract, EverySuiteModeLineBindsToTheRealOperation) {
  auto c = case_with_every_type();
  for (const bool per_case : {false, true}) {
    SCOPED_TRACE(per_case ? "one script per case" : "one script for the suite");
    auto suite = suite_of(c, per_case);
    const auto h = helper();
    std::vector<std::vector<std::string>> scripts;
    if (per_case) {
      for (auto& tc : suite.caseList) {
        scripts.push_back(h.generate_selenium_script_testcase(1, suite, tc, "suite-run"));
      }
    } else {
      scripts.push_back(h.generate_selenium_script(1, suite, "suite-run"));
    }
    for (const auto& lines : scripts) {
      const auto [calls, failures] = check(lines);
      EXPECT_EQ(failures, std::vector<std::string>{});
      // Every action type reached the runtime (the checker saw its call).
      for (const char* op : {"click", "type", "hover", "double_click", "right_click", "check",
                             "select_option_by_text", "visibility_check", "commands", "python", "javascript",
                             "file_upload", "accept_alert", "dismiss_alert", "interpret_and_execute_ai_command",
                             "get_element_text", "assertion", "run_jmeter_test", "createAndSendTestLog"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), op), calls.end()) << op;
      }
    }
  }
}

TEST_F(RuntimeContract, EverySingleCaseLineBindsToTheRealOperation) {
  auto c = case_with_every_type();
  // Single-case scripts have no JMeter step: it would stop the script there.
  std::erase_if(c.stepList, [](const model::TestStepDTO& s) { return s.actionDTO->actionType == "jmeter"; });
  const auto lines = helper().test_generate_selenium_script(c);
  const auto [calls, failures] = check(lines);
  EXPECT_EQ(failures, std::vector<std::string>{});
  for (const char* op : {"click", "type", "hover", "double_click", "right_click", "check", "select_option_by_text",
                         "visibility_check", "commands", "javascript",
                         "file_upload", "accept_alert", "dismiss_alert", "interpret_and_execute_ai_command",
                         "get_element_text", "assertion"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), op), calls.end()) << op;
  }
}

// The checker itself must refuse what the interpreter would refuse.
TEST_F(RuntimeContract, TheCheckerRefusesACallThatCannotBind) {
  const auto [calls, failures] = check({"seleniumHelper.click()", "seleniumHelper.no_such_step(\"1\")",
                                        "seleniumHelper.get_page(\"http://x\", \"extra\")",
                                        "seleniumHelper.click(\"1\", By.ID, \"v\", step_name=\"n\")"});
  ASSERT_EQ(failures.size(), 3u) << ::testing::PrintToString(failures);
  EXPECT_NE(failures[0].find("click"), std::string::npos);
  EXPECT_NE(failures[1].find("no_such_step: no such operation"), std::string::npos);
  EXPECT_NE(failures[2].find("get_page"), std::string::npos);
}


// A python step's code is the script's own text in a case alone and runs
// inside the python step in a suite, where `shared_data` is the value store.
// Code that keeps a value for a later step (write, read, entries) works in
// both; alone it used to fail with "'list' object has no attribute 'write'".
// The list stays the list the case lines append to.
TEST(ScriptSharedData, IsTheScriptsListAndReachesTheValueStoreAsInASuite) {
  kp::start();
  korvane::browser::ValueStore::instance().write("$kept", "old");
  const auto result = kp::run_step_script(
      "shared_data.append('Test Case: x')\n"
      "assert shared_data[-1] == 'Test Case: x' and isinstance(shared_data, list)\n"
      "assert shared_data.read('$kept') == 'old', shared_data.read('$kept')\n"
      "shared_data.write('$kept', driver is None and 'alone')\n"
      "assert ('$kept', 'alone') in shared_data.entries()\n"
      "assert shared_data.read('$missing') is None\n",
      {});
  EXPECT_TRUE(result.ok) << result.trace;
  EXPECT_EQ(korvane::browser::ValueStore::instance().read("$kept"), std::optional<std::string>("alone"));
  korvane::browser::ValueStore::instance().write("$kept", "");
}

// The list outlives every run and each case appends to it, so it keeps only
// the last texts, however they are added.
TEST(ScriptSharedData, KeepsOnlyTheLastTextsOverManyRuns) {
  kp::start();
  const auto result = kp::run_step_script(
      "n = shared_data.kept\n"
      "for i in range(n + 5): shared_data.append(str(i))\n"
      "assert len(shared_data) == n and shared_data[0] == '5' and shared_data[-1] == str(n + 4), shared_data[:3]\n"
      "shared_data.extend(['a', 'b'])\n"
      "shared_data += ['c']\n"
      "assert len(shared_data) == n and shared_data[-3:] == ['a', 'b', 'c'] and shared_data[0] == '8'\n"
      "assert type(shared_data).__name__ == 'SharedData'\n",
      {});
  EXPECT_TRUE(result.ok) << result.trace;
}

}  // namespace
