#include "browser/selenium_helper.hpp"

#include "ai/ai_steps.hpp"
#include "browser/agent_mode.hpp"
#include "browser/page_steps.hpp"
#include "browser/screenshots.hpp"
#include "reporting/step_log_context.hpp"
#include "webdriver/session.hpp"

namespace korvane::browser {

std::string StepContext::page_title() const { return driver->title(); }

SeleniumHelper::SeleniumHelper(DriverPtr driver, std::shared_ptr<reporting::ContextualLoggerAdapter> logger,
                               std::string key, std::string suiteRuntimeId,
                               std::shared_ptr<ai::GeminiService> gemini_service, std::string username,
                               std::string execution_type, std::shared_ptr<StepServices> services) {
  ctx_.driver = std::move(driver);
  ctx_.logger = logger ? std::move(logger)
                       : std::make_shared<reporting::ContextualLoggerAdapter>(logging::get_logger("testsuite"));
  ctx_.key = std::move(key);
  ctx_.suiteRuntimeId = std::move(suiteRuntimeId);
  ctx_.gemini_service = std::move(gemini_service);
  ctx_.username = std::move(username);
  ctx_.execution_type = std::move(execution_type);
  ctx_.services = services ? std::move(services) : default_step_services();
}

bool SeleniumHelper::is_agent_mode() const { return detect_agent_mode(); }

void SeleniumHelper::get_page(const std::string& url) { page_steps::get_page(ctx_, url); }
void SeleniumHelper::close_page() { page_steps::close_page(ctx_); }
void SeleniumHelper::wait() { page_steps::wait(ctx_); }

webdriver::WebElement SeleniumHelper::wait_for_element(const std::optional<std::string>& by,
                                                       const std::optional<std::string>& value,
                                                       const ActionParams& actionParams, double timeout) {
  return browser::wait_for_element(ctx_, by, value, actionParams, timeout);
}
webdriver::WebElement SeleniumHelper::element_clickable(const webdriver::WebElement& element, double timeout) {
  return browser::element_clickable(ctx_, element, timeout);
}
void SeleniumHelper::element_align_color(const webdriver::WebElement& element, const std::string& color) {
  browser::element_align_color(ctx_, element, color);
}

std::optional<std::string> SeleniumHelper::take_screenshot(const webdriver::WebElement& element) {
  return browser::take_screenshot(ctx_, element);
}
std::optional<std::string> SeleniumHelper::take_screenshot_driver() { return browser::take_screenshot_driver(ctx_); }
std::pair<webdriver::WebElement, std::string> SeleniumHelper::process_image(const std::string& image_url) {
  return browser::process_image(ctx_, image_url);
}

void SeleniumHelper::click(const StepId& stepId, const Locator& where, const StepTexts& texts) {
  element_actions::click(ctx_, stepId, where, texts);
}
void SeleniumHelper::type(const StepId& stepId, const Locator& where, const StepTexts& texts,
                          const std::optional<std::string>& text) {
  element_actions::type(ctx_, stepId, where, texts, text);
}
void SeleniumHelper::hover(const StepId& stepId, const Locator& where, const StepTexts& texts) {
  element_actions::hover(ctx_, stepId, where, texts);
}
bool SeleniumHelper::double_click(const std::optional<std::string>& by, const std::optional<std::string>& value) {
  return element_actions::double_click(ctx_, by, value);
}
bool SeleniumHelper::right_click(const std::optional<std::string>& by, const std::optional<std::string>& value) {
  return element_actions::right_click(ctx_, by, value);
}
bool SeleniumHelper::check(const std::optional<std::string>& by, const std::optional<std::string>& value) {
  return element_actions::check(ctx_, by, value);
}

void SeleniumHelper::javascript(const StepId& stepId, const StepTexts& texts, const std::optional<std::string>& script) {
  code_steps::javascript(ctx_, stepId, texts, script);
}
void SeleniumHelper::python(const StepId& stepId, const std::string& actionName, const std::string& successMessage,
                            const std::string& errorMessage, const std::optional<std::string>& text,
                            const code_steps::CodeRunner& runner) {
  code_steps::run_code(ctx_, stepId, code_steps::CodeKind::Python, actionName, successMessage, errorMessage, text,
                       runner);
}
void SeleniumHelper::commands(const StepId& stepId, const std::string& actionName, const std::string& successMessage,
                              const std::string& errorMessage, const std::optional<std::string>& text,
                              const code_steps::CodeRunner& runner) {
  code_steps::run_code(ctx_, stepId, code_steps::CodeKind::Commands, actionName, successMessage, errorMessage, text,
                       runner);
}
void SeleniumHelper::accept_alert(const StepId& stepId) { code_steps::accept_alert(ctx_, stepId); }
void SeleniumHelper::dismiss_alert(const StepId& stepId) { code_steps::dismiss_alert(ctx_, stepId); }

reporting::StepLogContext StepContext::log_context() const {
  return reporting::StepLogContext{key, suiteRuntimeId, *logger, nullptr};
}

void SeleniumHelper::createAndSendTestLog(const Json& status, const Json& schedulerId, const Json& projectId,
                                          const Json& suiteRuntimeId, const std::optional<Json>& extra_data) {
  reporting::createAndSendTestLog(ctx_.log_context(), status, schedulerId, projectId, suiteRuntimeId, extra_data);
}

void SeleniumHelper::createAndSendTestLogDetail(const Json& log, const Json& stepId, const Json& sspath,
                                                const Json& status, double seconds, const Json& pageName,
                                                const Json& suiteRuntimeId) {
  reporting::createAndSendTestLogDetail(ctx_.log_context(), log, stepId, sspath, status, seconds, pageName,
                                        suiteRuntimeId);
}

// AI-driven steps.
void SeleniumHelper::interpret_and_execute_ai_command(const StepId& stepId, const StepTexts& texts,
                                                      const std::optional<std::string>& user_instruction,
                                                      const std::optional<std::string>& response_storage_key) {
  ai::interpret_and_execute_ai_command(ctx_, stepId, texts, user_instruction, response_storage_key);
}
void SeleniumHelper::process_ai_prompt(const StepId& stepId, const StepTexts& texts,
                                       const std::optional<std::string>& prompt,
                                       const std::optional<std::string>& storage_key) {
  ai::process_ai_prompt(ctx_, stepId, texts, prompt, storage_key);
}
void SeleniumHelper::save_interactive_elements_info(const StepId& stepId, const StepTexts& texts,
                                                    const std::optional<std::string>& storage_key) {
  ai::save_interactive_elements_info(ctx_, stepId, texts, storage_key);
}
std::optional<std::string> SeleniumHelper::get_interactive_elements_info(int max_elements) {
  return ai::get_interactive_elements_info(ctx_, max_elements);
}
std::optional<std::pair<std::string, std::string>> SeleniumHelper::_find_element_from_ai_info(
    const StepId& stepId, const Json& ai_target_element) {
  return ai::find_element_from_ai_info(ctx_, stepId, ai_target_element);
}

}  // namespace korvane::browser
