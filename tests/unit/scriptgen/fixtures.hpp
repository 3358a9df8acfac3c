#pragma once
// Shared pieces of the script generator's tests: small record builders, a
// table-driven stand-in for the global-parameter lookup, captured log lines,
// and one embedded interpreter with a stand-in runtime module.

#include "common/logging.hpp"
#include "model/records.hpp"
#include "scriptgen/script_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane::scriptgen::testing {

namespace py = pybind11;
using model::ActionDTO;
using model::ActionParameterDTO;
using model::TestCaseDTO;
using model::TestCaseParameterDTO;
using model::TestStepDTO;
using model::TestStepParameterDTO;
using model::TestSuiteDTO;
using model::TestSuiteParameterDTO;

inline ActionParameterDTO locator(std::string key, std::string value, std::optional<std::int64_t> id = 1) {
  return ActionParameterDTO{id, std::move(key), std::move(value), "input", 7};
}

inline ActionDTO action(std::string type, std::string name = "Name", std::vector<ActionParameterDTO> locators = {},
                        std::string success = "ok", std::string error = "bad") {
  ActionDTO a;
  a.id = 7;
  a.actionName = std::move(name);
  a.actionType = std::move(type);
  a.actionParameters = std::move(locators);
  a.successMessage = std::move(success);
  a.errorMessage = std::move(error);
  return a;
}

inline TestStepDTO step(std::optional<std::int64_t> id, std::int64_t order, std::optional<ActionDTO> act,
                        std::vector<std::pair<std::string, std::string>> params = {}) {
  TestStepDTO s;
  s.id = id;
  s.stepOrderNumber = order;
  s.actionDTO = std::move(act);
  for (auto& [k, v] : params) s.testStepParameters.push_back({std::nullopt, id.value_or(0), k, v});
  return s;
}

inline TestStepDTO embed(std::optional<std::int64_t> id, std::int64_t order, std::optional<TestCaseDTO> inner) {
  TestStepDTO s;
  s.id = id;
  s.stepOrderNumber = order;
  s.testStepType = model::TestStepTypeEnum::TEST_CASE;
  s.stepCaseDTO = std::move(inner);
  return s;
}

inline TestCaseDTO test_case(std::int64_t id, std::vector<TestStepDTO> steps, std::string name = "Case",
                             std::int64_t project = 5) {
  TestCaseDTO c;
  c.id = id;
  c.testCaseName = std::move(name);
  c.testCaseDescription = "Desc";
  c.platform = "web";
  c.projectId = project;
  c.stepList = std::move(steps);
  return c;
}

inline TestSuiteDTO suite(std::int64_t id, std::vector<TestCaseDTO> cases, std::vector<TestSuiteParameterDTO> params = {},
                          std::optional<std::int64_t> project = 3) {
  TestSuiteDTO s;
  s.id = id;
  s.testSuiteName = "Suite";
  s.platform = "web";
  s.projectId = project;
  s.caseList = std::move(cases);
  s.testSuiteParameters = std::move(params);
  return s;
}

inline TestSuiteParameterDTO binding(std::optional<std::int64_t> id, std::string key, std::string value,
                                     std::optional<std::string> related) {
  return TestSuiteParameterDTO{id, 1, std::move(key), std::move(value), std::move(related)};
}

/// Global parameters by (project, key): the answer to give, or nullopt for a
/// failed request. Records every query.
struct FakeGlobals {
  std::map<std::pair<std::int64_t, std::string>, std::optional<Json>> answers;
  std::vector<std::pair<std::int64_t, std::string>> queries;

  void set(std::int64_t project, const std::string& key, Json value) {
    answers[{project, key}] = Json{{"data", {{"key", key}, {"value", std::move(value)}}}};
  }
  GlobalParamLookup lookup() {
    return [this](std::int64_t project, const std::string& key) -> std::optional<Json> {
      queries.emplace_back(project, key);
      const auto it = answers.find({project, key});
      if (it == answers.end()) return Json{{"data", nullptr}, {"message", "not found"}};
      return it->second;
    };
  }
};

/// Captures the "testsuite" logger's records as "LEVEL message".
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<logging::MemoryHandler>()) {
    auto& logger = logging::get_logger("testsuite");
    logger.set_level(logging::Level::DEBUG);
    logger.set_propagate(false);
    handler_->set_formatter(logging::Formatter("%(levelname)s %(message)s"));
    logger.set_handlers({handler_});
  }
  ~LogCapture() { logging::get_logger("testsuite").set_handlers({}); }
  std::vector<std::string> lines() const { return handler_->lines(); }
  bool contains(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<logging::MemoryHandler> handler_;
};

/// Helper whose console lines are kept instead of printed.
struct Generator {
  FakeGlobals globals;
  std::vector<std::string> printed;
  TestWriterHelper helper{globals.lookup(), [this](const std::string& line) { printed.push_back(line); }};
};

std::string join(const std::vector<std::string>& lines);

/// The interpreter's namespace for one script: a stand-in `seleniumHelper`
/// that records every call, `shared_data`, and the stand-in runtime module
/// (`korvane_runtime`) with `By` and `ActionParameterDTO`.
py::dict script_namespace();

/// Compiles the script with Python's compile(); returns the error text, empty when it compiles.
std::string compile_error(const std::string& script);

/// Runs the script in a fresh namespace; returns the recorded calls as a list
/// of (method, args tuple, kwargs dict). Python errors propagate, except the
/// stop an unsupported action type writes: the calls up to it are returned.
py::list run_script(const std::string& script, py::dict* ns_out = nullptr);

}  // namespace korvane::scriptgen::testing
