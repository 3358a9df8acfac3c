// The standalone browser script: what a suite's click and type steps would
// look like as a plain WebDriver program. It is handed back to the caller,
// never run by the agent.

#include "scriptgen/step_lines.hpp"
#include "scriptgen/script_writer.hpp"

namespace korvane::scriptgen {

std::vector<std::string> get_python_script(std::int64_t /*schedulerId*/, const std::optional<std::int64_t>& /*projectId*/,
                                           std::vector<model::TestSuiteDTO>& testSuiteList,
                                           std::string_view start_page) {
  auto& log = logging::get_logger("testsuite");
  std::vector<std::string> lines;
  for (auto& suite : testSuiteList) {
    // The browser name becomes a constructor name in the script; only a plain
    // identifier may get there.
    std::string browser = suite.browser.value_or("");
    if (!is_plain_identifier(browser)) {
      log.warning(cat("Suite ", std::to_string(suite.id), ": browser '", suite.browser.value_or("None"),
                      "' is not a WebDriver constructor name; Chrome is used."));
      browser = "Chrome";
    }
    lines.emplace_back("from selenium.webdriver.common.by import By");
    lines.emplace_back("from selenium import webdriver");
    lines.emplace_back("import time");
    lines.push_back(cat("driver = webdriver.", browser, "()"));
    lines.push_back(cat("driver.get(", single_quoted(start_page), ")"));
    for (auto& test_case : suite.caseList) {
      sort_steps(test_case.stepList);
      for (const auto& step : test_case.stepList) {
        const std::string order = std::to_string(step.stepOrderNumber);
        if (step.actionDTO && !step.actionDTO->actionParameters.empty()) {
          const auto& action = *step.actionDTO;
          const auto& primary = action.actionParameters.front();
          if (!is_plain_identifier(primary.key)) {
            log.warning(cat("Step ", int_or_none(step.id), ": Invalid locator type '", primary.key, "'."));
          } else {
            const std::string find = cat("driver.find_element(By.", primary.key, ", ", single_quoted(primary.value), ")");
            for (const auto& parameter : step.testStepParameters) {
              if (action.actionType == "Click") {
                lines.push_back(cat(find, ".click()  # Step ", order));
              } else if (action.actionType == "Type") {
                lines.push_back(cat(find, ".send_keys(", single_quoted(parameter.value), ")  # Step ", order));
              }
            }
          }
        }
        lines.push_back(cat("time.sleep(1)  # Step ", order));
      }
    }
    lines.emplace_back("driver.quit()");
  }
  return lines;
}

}  // namespace korvane::scriptgen
