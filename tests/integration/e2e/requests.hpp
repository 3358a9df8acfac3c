#pragma once
// Builders of the request messages the backend pushes to the agent: suites,
// test cases, steps and actions as the backend writes them, so that a test
// says only what differs from an ordinary request. The pages they open are
// the demo pages (examples/demo/pages), served by the reference backend.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvane::e2e {

using Json = nlohmann::ordered_json;

/// One locator of an action's element.
inline Json locator(std::int64_t id, const std::string& key, const std::string& value, std::int64_t action_id,
                    const std::string& tag = "input") {
  return Json{{"id", id}, {"key", key}, {"value", value}, {"tagName", tag}, {"actionId", action_id}};
}

/// An action; `locators` may be empty (python steps).
inline Json action(std::int64_t id, const std::string& type, const std::string& name, Json locators = Json::array()) {
  return Json{{"id", id},
              {"actionName", name},
              {"actionDescription", name},
              {"actionType", type},
              {"pageName", "Sign up"},
              {"platform", "WEB"},
              {"actionParameters", std::move(locators)},
              {"successMessage", name + " passed"},
              {"errorMessage", name + " failed"}};
}

/// A "TEST_STEP" step with its keyed parameters (key, value).
inline Json step(std::int64_t id, std::int64_t order, Json action_dto,
                 const std::vector<std::pair<std::string, std::string>>& params = {}) {
  Json list = Json::array();
  std::int64_t pid = id * 10;
  for (const auto& [k, v] : params) list.push_back(Json{{"id", pid++}, {"stepId", id}, {"key", k}, {"value", v}});
  return Json{{"id", id},
              {"testStepType", "TEST_STEP"},
              {"stepOrderNumber", order},
              {"testStepParameters", std::move(list)},
              {"actionDTO", std::move(action_dto)}};
}

/// Typing into the demo page's name field. In suite mode the text comes from
/// the suite's binding (see `binding`); in single-case mode from the step.
inline Json type_name_step(std::int64_t id, std::int64_t order, const std::string& text = "Ada") {
  return step(id, order, action(id * 10, "type", "Type the name", Json::array({locator(id * 100, "ID", "name", id * 10)})),
              {{"name", text}});
}

inline Json click_submit_step(std::int64_t id, std::int64_t order) {
  return step(id, order,
              action(id * 10, "click", "Press Sign up",
                     Json::array({locator(id * 100, "ID", "submit", id * 10, "button")})));
}

/// A click on an element the page does not have: the step fails.
inline Json click_missing_step(std::int64_t id, std::int64_t order) {
  return step(id, order,
              action(id * 10, "click", "Press a button that is not there",
                     Json::array({locator(id * 100, "ID", "no-such-button", id * 10, "button")})));
}

/// A "python" step; its code is the first key's value (bound in suite mode).
inline Json python_step(std::int64_t id, std::int64_t order, const std::string& code) {
  return step(id, order, action(id * 10, "python", "Python check"), {{"code", code}});
}

/// A test case opening `page_url` first (none when empty).
inline Json test_case(std::int64_t id, const std::string& name, const std::string& page_url, Json steps,
                      std::int64_t project_id = 42) {
  Json c{{"testCaseId", id},
         {"testCaseName", name},
         {"testCaseDescription", "Case " + name},
         {"platform", "WEB"},
         {"template", false},
         {"projectId", project_id},
         {"stepList", std::move(steps)}};
  if (!page_url.empty()) c["startPageUrl"] = page_url;
  return c;
}

/// A suite binding of step parameter `key` to `value` for one step.
inline Json binding(std::int64_t id, std::int64_t suite_id, std::int64_t case_id, std::int64_t step_id,
                    const std::string& key, const std::string& value) {
  return Json{{"id", id},
              {"suiteId", suite_id},
              {"key", key},
              {"value", value},
              {"relatedParamId", "suite:" + std::to_string(suite_id) + ";case:" + std::to_string(case_id) +
                                     ";step:" + std::to_string(step_id)}};
}

inline Json suite(std::int64_t id, Json cases, Json bindings = Json::array(), std::int64_t project_id = 42) {
  return Json{{"id", id},
              {"testSuiteName", "Suite " + std::to_string(id)},
              {"testSuiteDescription", "End-to-end suite"},
              {"platform", "WEB"},
              {"browser", "chrome"},
              {"active", true},
              {"projectId", project_id},
              {"caseList", std::move(cases)},
              {"testSuiteParameters", std::move(bindings)}};
}

/// A suite request; `preferences` is the text of "pipelinePreferencesJson"
/// (left out when null).
inline Json suite_request(std::int64_t scheduler_id, Json suites, const std::string& user, Json preferences = nullptr,
                          std::int64_t project_id = 42) {
  Json r{{"type", "test_execution_request"},
         {"schedulerId", scheduler_id},
         {"projectId", project_id},
         {"requestedBy", user}};
  if (!preferences.is_null()) r["pipelinePreferencesJson"] = std::move(preferences);
  r["testSuites"] = std::move(suites);
  return r;
}

inline Json test_case_request(Json test_case_object, const std::string& user) {
  return Json{{"type", "test_case_execution_request"}, {"testCase", std::move(test_case_object)}, {"username", user}};
}

/// A step that points at the name field: it publishes a step status message
/// whatever the run's execution type, so the broker sees one per attempt.
inline Json hover_name_step(std::int64_t id, std::int64_t order) {
  return step(id, order, action(id * 10, "hover", "Point at the name", Json::array({locator(id * 100, "ID", "name", id * 10)})));
}

/// Author's code that sleeps long enough for a test to break something under it.
inline std::string sleep_code(int seconds) { return "import time\ntime.sleep(" + std::to_string(seconds) + ")"; }

/// Author's code that waits (a minute at most) until the test creates `file`:
/// for faults that take the test a while to bring about.
inline std::string gate_code(const std::filesystem::path& file) {
  return "import os, time\nfor _ in range(600):\n    if os.path.exists('" + file.string() +
         "'): break\n    time.sleep(0.1)";
}

/// A suite of one case whose second step runs `pause_code`: type, pause,
/// hover, click.
inline Json pausing_suite(std::int64_t suite_id, std::int64_t case_id, const std::string& page, const std::string& pause_code) {
  const std::int64_t first = case_id * 10;
  Json steps = Json::array({type_name_step(first + 1, 1), python_step(first + 2, 2, "unused"),
                            hover_name_step(first + 3, 3), click_submit_step(first + 4, 4)});
  Json bindings = Json::array({binding(1, suite_id, case_id, first + 1, "name", "Ada"),
                               binding(2, suite_id, case_id, first + 2, "code", pause_code)});
  return suite(suite_id, Json::array({test_case(case_id, "Pausing", page, steps)}), bindings);
}

/// A single test case of `steps` steps on the demo page: types and clicks in turn.
inline Json typing_case(std::int64_t case_id, const std::string& page_url, int steps) {
  Json list = Json::array();
  for (int i = 0; i < steps; ++i) {
    const std::int64_t sid = case_id * 100 + i + 1;
    list.push_back(i % 2 == 0 ? type_name_step(sid, i + 1, "User " + std::to_string(i)) : click_submit_step(sid, i + 1));
  }
  return test_case(case_id, "Typing case " + std::to_string(case_id), page_url, std::move(list));
}

}  // namespace korvane::e2e
