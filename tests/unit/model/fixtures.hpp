/*
 * Builds JSON objects shaped like the backend's suites, cases, steps, actions and parameters,
 * nested in that order, for reader tests to alter. Each builder returns a fresh value, so a test
 * can erase or replace fields without touching another test's input. Ids are derived from the
 * parent's id, which lets a test work out where a record came from.
 */
#pragma once
// Valid backend objects to start from; tests break one thing at a time.

#include "common/python_json.hpp"

#include <string>

namespace korvane::model::testing {

using Json = python_json::Json;

// The actionId is fixed at 7 and does not follow the id of the action that holds the parameter.
inline Json action_parameter(int id, std::string key = "xpath", std::string value = "//button") {
  return Json{{"id", id}, {"key", key}, {"value", value}, {"tagName", "button"}, {"actionId", 7}};
}

inline Json action(int id) {
  return Json{{"id", id},
              {"actionName", "Click login"},
              {"actionDescription", "clicks"},
              {"actionType", "click"},
              {"pageName", "Login"},
              {"platform", "WEB"},
              {"actionParameters", Json::array({action_parameter(1), action_parameter(2, "id", "login")})},
              {"successMessage", "ok"},
              {"errorMessage", "bad"}};
}

// The id and the order number are independent, so a test can add a step whose order does not match
// its place. The action's id is ten times the step's.
inline Json step(int id, int order) {
  return Json{{"id", id},
              {"testStepType", "TEST_STEP"},
              {"stepOrderNumber", order},
              {"testStepParameters", Json::array({Json{{"id", 1}, {"stepId", id}, {"key", "text"}, {"value", "hi"}}})},
              {"actionDTO", action(id * 10)},
              {"createdAt", "2024-01-01"}};  // undeclared: ignored
}

// Steps are numbered from the case id: case 21 holds steps 2100, 2101 and 2102 with order numbers
// 1, 2 and 3. With steps = 0 the list is present but empty. The id is written under testCaseId,
// which the alias tests rely on.
inline Json test_case(int id, int steps = 3) {
  Json list = Json::array();
  for (int i = 0; i < steps; ++i) list.push_back(step(id * 100 + i, i + 1));
  return Json{{"testCaseId", id},
              {"testCaseName", "Case " + std::to_string(id)},
              {"testCaseDescription", "desc"},
              {"platform", "WEB"},
              {"template", false},
              {"projectId", 5},
              {"stepList", list},
              {"testCaseParameters", Json::array({Json{{"id", nullptr}, {"caseId", id}, {"key", "k"}, {"value", "v"}}})},
              {"startPageUrl", "http://127.0.0.1/"}};
}

// Case ids follow the suite: suite 2 holds cases 20 and 21. The preference has no id and gives its
// status as "on", so reading it also exercises an optional field and a boolean in text form.
inline Json suite(int id, int cases = 2) {
  Json list = Json::array();
  for (int i = 0; i < cases; ++i) list.push_back(test_case(id * 10 + i));
  return Json{{"id", id},
              {"testSuiteName", "Suite"},
              {"testSuiteDescription", "d"},
              {"platform", "WEB"},
              {"browser", "chrome"},
              {"active", true},
              {"projectId", 5},
              {"caseList", list},
              {"testSuiteParameters",
               Json::array({Json{{"id", 3}, {"suiteId", id}, {"key", "text"}, {"value", "x"},
                                 {"relatedParamId", "suite:1;case:2;step:3"}}})},
              {"projectPreferenceDTOS",
               Json::array({Json{{"projectId", 5}, {"key", "retry"}, {"value", "2"}, {"status", "on"}}})}};
}

}  // namespace korvane::model::testing
