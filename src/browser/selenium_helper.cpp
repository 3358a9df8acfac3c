/*
 * Gives a step script one object whose calls are passed on to free functions grouped by kind of
 * step. The constructor fills ctx_ once, and the calls that need the browser session, logger or
 * run identifiers hand that same context on, so steps of one attempt share them. Results and
 * exceptions come back as the called function leaves them, apart from match locations, which are
 * converted to plain pairs. The load test step does more: it turns one outcome into a detail
 * record followed by a status message. Two StepContext methods are also defined here.
 */
#include "browser/selenium_helper.hpp"

#include "browser/ai_steps.hpp"
#include "browser/agent_mode.hpp"
#include "browser/dropdown.hpp"
#include "browser/file_upload.hpp"
#include "browser/page_steps.hpp"
#include "browser/screenshots.hpp"
#include "browser/step_report.hpp"
#include "loadtest/jmeter_step.hpp"
#include "reporting/image_matching.hpp"
#include "reporting/rabbitmq_sender.hpp"
#include "reporting/step_log_context.hpp"
#include "webdriver/web_driver.hpp"

namespace korvane::browser {

// Asks the session anew on each call and lets its exception through. StepReport relies on that:
// its constructor catches the exception and keeps it, to be rethrown later by check_page().
std::string StepContext::page_title() const { return driver->title(); }

// Takes over its arguments by moving them into ctx_. A null logger or services is replaced by a
// default, but the driver and the model client are stored as given, with no check. The driver must
// therefore be set before a call that reaches the browser, as page_title() dereferences it
// directly.
SeleniumHelper::SeleniumHelper(DriverPtr driver, std::shared_ptr<reporting::ContextualLoggerAdapter> logger,
                               std::string key, std::string suiteRuntimeId,
                               std::shared_ptr<ai::GeminiService> gemini_service, std::string username,
                               std::string execution_type, std::shared_ptr<StepServices> services) {
  ctx_.driver = std::move(driver);
  // log_context() and the picture matching calls dereference the logger without a test, so a null
  // one is replaced here, once, by an adapter over the "testsuite" logger.
  ctx_.logger = logger ? std::move(logger)
                       : std::make_shared<reporting::ContextualLoggerAdapter>(logging::get_logger("testsuite"));
  ctx_.key = std::move(key);
  ctx_.suiteRuntimeId = std::move(suiteRuntimeId);
  ctx_.gemini_service = std::move(gemini_service);
  ctx_.username = std::move(username);
  // Decides which list of parts StepReport::epilogue() runs: reports_to_cdn() is true just for an
  // exact match with kReportingExecutionType, so another spelling selects the second list.
  ctx_.execution_type = std::move(execution_type);
  // StepReport calls through services without checking it, which is why a null argument falls back
  // to the default set.
  ctx_.services = services ? std::move(services) : default_step_services();
}

// Takes nothing from ctx_ and stores nothing, so detection runs again on each call.
bool SeleniumHelper::is_agent_mode() const { return detect_agent_mode(); }

void SeleniumHelper::get_page(const std::string& url) { page_steps::get_page(ctx_, url); }
void SeleniumHelper::close_page() { page_steps::close_page(ctx_); }
void SeleniumHelper::wait() { page_steps::wait(ctx_); }

webdriver::WebElement SeleniumHelper::wait_for_element(const std::optional<std::string>& by,
                                                       const std::optional<std::string>& value,
                                                       const ActionParams& actionParams, double timeout) {
  // The browser:: prefix is required here and in the similar forwards below. Inside a member
  // function the plain name finds the member first, which hides the namespace function and does
  // not accept ctx_ as an argument.
  return browser::wait_for_element(ctx_, by, value, actionParams, timeout);
}
webdriver::WebElement SeleniumHelper::element_clickable(const webdriver::WebElement& element, double timeout) {
  return browser::element_clickable(ctx_, element, timeout);
}
void SeleniumHelper::element_align_color(const webdriver::WebElement& element, const std::string& color) {
  browser::element_align_color(ctx_, element, color);
}

std::optional<std::string> SeleniumHelper::take_screenshot(const webdriver::WebElement& element) {
  // Leaves marked at its default of false, so the capture includes drawing the border. A caller
  // whose element already has one would go to the free function with true.
  return browser::take_screenshot(ctx_, element);
}
std::optional<std::string> SeleniumHelper::take_screenshot_driver() { return browser::take_screenshot_driver(ctx_); }
std::pair<webdriver::WebElement, std::string> SeleniumHelper::process_image(const std::string& image_url) {
  // Unlike the two screenshot calls above, this one throws after logging, so the script has to be
  // ready for an exception.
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
// This call, right_click and check take no step id or texts, unlike click, type and hover. The
// script learns the result from the returned bool.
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
  // python and commands share run_code and differ just in the CodeKind they pass, so a change to
  // run_code affects both kinds of step.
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

// Builds a new value on each call from the current key, suite run id and logger. The logger is
// dereferenced, so it must not be null; the constructor's fallback ensures that for contexts held
// by SeleniumHelper.
reporting::StepLogContext StepContext::log_context() const {
  return reporting::StepLogContext{key, suiteRuntimeId, *logger, nullptr};
}

void SeleniumHelper::createAndSendTestLog(const Json& status, const Json& schedulerId, const Json& projectId,
                                          const Json& suiteRuntimeId, const std::optional<Json>& extra_data) {
  // Two suite run ids are passed on: the one inside log_context() comes from ctx_, the separate
  // argument from the caller. Nothing here checks that they agree.
  reporting::createAndSendTestLog(ctx_.log_context(), status, schedulerId, projectId, suiteRuntimeId, extra_data);
}

void SeleniumHelper::createAndSendTestLogDetail(const Json& log, const Json& stepId, const Json& sspath,
                                                const Json& status, double seconds, const Json& pageName,
                                                const Json& suiteRuntimeId) {
  reporting::createAndSendTestLogDetail(ctx_.log_context(), log, stepId, sspath, status, seconds, pageName,
                                        suiteRuntimeId);
}

// ---- load testing ----------------------------------------------------------

void SeleniumHelper::run_jmeter_test(const StepId& stepId, const std::string& step_name, const std::string& jmx_url,
                                     const std::string& successMessage, const std::string& errorMessage) {
  // The callback below captures by reference, including stepId and this object, so it has to run
  // before this method returns.
  const loadtest::JmeterStep step{stepId, step_name, jmx_url, successMessage, errorMessage};
  // No screenshot: the detail record goes without a location and the status
  // message carries the report URL in its place; both go out, in this order,
  // whatever the execution type.
  loadtest::run_jmeter_test(*ctx_.logger, step, [&](const loadtest::JmeterOutcome& outcome) {
    // The nullopt form does not ask the browser for its title, so the step can be reported without
    // a working session. page_name is filled in by hand below instead.
    StepReport report(ctx_, stepId, std::nullopt);
    // Replaces the time the constructor took, which is when the report object was made and so
    // after the outcome was known, with the start recorded in the outcome.
    report.start = outcome.start;
    report.status = outcome.status;
    report.message = outcome.log;
    report.page_name = loadtest::kPageName;
    using Part = StepReport::Part;
    // run_part reads the report's fields at the moment it runs, so start, status, message and page
    // name must be set by now, while reference must still be empty. Passing the same list twice
    // makes the choice by execution type irrelevant, and leaving out Upload means the default
    // target is not used.
    report.epilogue({Part::Detail}, {Part::Detail});
    report.reference = outcome.report_url;
    // Must be a separate call after reference is set: a single epilogue with both parts would give
    // them the same reference. If the detail part throws, control does not get this far and no
    // status message is sent.
    report.epilogue({Part::Status}, {Part::Status});
  });
}

// ---- Reading and verification, and what scripts reach of the reporting layer ----

void SeleniumHelper::get_element_text(const StepId& stepId, const Locator& where, const std::string& key,
                                      const std::optional<std::string>& projectId, const std::string& successMessage,
                                      const std::string& errorMessage,
                                      const std::optional<std::string>& text_to_remove) {
  reading::get_element_text(ctx_, stepId, where, key, projectId, successMessage, errorMessage, text_to_remove);
}
void SeleniumHelper::visibility_check(const StepId& stepId, const std::optional<std::string>& projectId,
                                      const StepTexts& texts, const ActionParams& actionParams,
                                      const std::optional<std::string>& text) {
  reading::visibility_check(ctx_, stepId, projectId, texts, actionParams, text);
}
void SeleniumHelper::assertion(const StepId& stepId, const std::optional<std::string>& projectId,
                               const StepTexts& texts, const Json& resolved_params) {
  reading::assertion(ctx_, stepId, projectId, texts, resolved_params);
}
void SeleniumHelper::assertion_on_element(const StepId& stepId, const Locator& where, const StepTexts& texts,
                                          const Json& text) {
  reading::assertion_on_element(ctx_, stepId, where, texts, text);
}
bool SeleniumHelper::updateGlobalParamValue(const Json& projectId, const Json& key, const Json& value) {
  return reading::updateGlobalParamValue(ctx_, projectId, key, value);
}

void SeleniumHelper::send_message_to_rabbitmq(const Json& step_id, const Json& status_message) {
  // Does not go through ctx_.services as StepReport's status messages do; the broker credentials
  // are fetched again for each call.
  reporting::send_reduced_status_message(step_id, status_message, reporting::local_broker_credentials());
}

namespace {
// Keeps an empty result empty, so a script can tell no match from a match at the corner: a
// location of 0, 0 becomes the pair (0, 0), not nullopt.
std::optional<SeleniumHelper::Location> location_of(const std::optional<reporting::MatchLocation>& m) {
  if (!m) return std::nullopt;
  return SeleniumHelper::Location{m->x, m->y};
}
}  // namespace

std::optional<SeleniumHelper::Location> SeleniumHelper::some_image_processing_logic(const cv::Mat& image) {
  // The screenshot is not taken on this line. viewport_capture() returns a callable, and the
  // browser is asked for the picture when the matching invokes it.
  return location_of(reporting::some_image_processing_logic(image, viewport_capture(ctx_), *ctx_.logger));
}

std::optional<SeleniumHelper::Location> SeleniumHelper::compare_images(const cv::Mat& template_image,
                                                                       const cv::Mat& screen) {
  // Works on the two pictures given and uses just the logger from ctx_, so no browser call is made
  // here. The template comes first, the screen second.
  return location_of(reporting::compare_images(template_image, screen, *ctx_.logger));
}

// ---- dropdown selection and file upload ----
void SeleniumHelper::select_option_by_text(const StepId& stepId, const Locator& where, const StepTexts& texts,
                                           const std::optional<std::string>& text) {
  dropdown::select_option_by_text(ctx_, stepId, where, texts, text);
}
void SeleniumHelper::file_upload(const StepId& stepId, const Locator& where, const StepTexts& texts,
                                 const std::optional<std::string>& file_url) {
  // The first file_upload names the namespace although the member has the same name, because
  // lookup of a name before :: ignores functions.
  file_upload::file_upload(ctx_, stepId, where, texts, file_url);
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
// An empty optional is passed on unchanged, so the caller has to test the result before using the
// text.
std::optional<std::string> SeleniumHelper::get_interactive_elements_info(int max_elements) {
  return ai::get_interactive_elements_info(ctx_, max_elements);
}
std::optional<std::pair<std::string, std::string>> SeleniumHelper::_find_element_from_ai_info(
    const StepId& stepId, const Json& ai_target_element) {
  return ai::find_element_from_ai_info(ctx_, stepId, ai_target_element);
}

}  // namespace korvane::browser
