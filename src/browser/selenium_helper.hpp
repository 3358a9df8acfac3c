#pragma once
// The step runtime that a step script calls as `seleniumHelper`. A thin
// facade: every operation forwards to its step family, all of which work on
// one StepContext and report through StepReport. One instance per attempt,
// used by the one thread that runs the attempt's script.

#include "browser/code_steps.hpp"
#include "browser/element_actions.hpp"
#include "browser/locator.hpp"
#include "browser/reading.hpp"
#include "browser/step_context.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace cv {
class Mat;
}

namespace korvane::browser {

class SeleniumHelper {
 public:
  SeleniumHelper(DriverPtr driver, std::shared_ptr<reporting::ContextualLoggerAdapter> logger, std::string key,
                 std::string suiteRuntimeId = {}, std::shared_ptr<ai::GeminiService> gemini_service = {},
                 std::string username = {}, std::string execution_type = kReportingExecutionType,
                 std::shared_ptr<StepServices> services = nullptr);

  const StepContext& context() const { return ctx_; }
  const DriverPtr& driver() const { return ctx_.driver; }
  const std::string& key() const { return ctx_.key; }

  bool is_agent_mode() const;

  // Page and core operations.
  void get_page(const std::string& url);
  void close_page();
  void wait();
  webdriver::WebElement wait_for_element(const std::optional<std::string>& by, const std::optional<std::string>& value,
                                         const ActionParams& actionParams, double timeout = 10);
  webdriver::WebElement element_clickable(const webdriver::WebElement& element, double timeout = 10);
  void element_align_color(const webdriver::WebElement& element, const std::string& color);

  // Screenshots and pictures.
  std::optional<std::string> take_screenshot(const webdriver::WebElement& element);
  std::optional<std::string> take_screenshot_driver();
  std::pair<webdriver::WebElement, std::string> process_image(const std::string& image_url);

  // Element actions.
  void click(const StepId& stepId, const Locator& where, const StepTexts& texts);
  void type(const StepId& stepId, const Locator& where, const StepTexts& texts, const std::optional<std::string>& text);
  void hover(const StepId& stepId, const Locator& where, const StepTexts& texts);
  bool double_click(const std::optional<std::string>& by, const std::optional<std::string>& value);
  bool right_click(const std::optional<std::string>& by, const std::optional<std::string>& value);
  bool check(const std::optional<std::string>& by, const std::optional<std::string>& value);

  // Code, command and alert steps. The code steps run the author's code
  // through `runner`, which the interpreter layer supplies.
  void javascript(const StepId& stepId, const StepTexts& texts, const std::optional<std::string>& script);
  void python(const StepId& stepId, const std::string& actionName, const std::string& successMessage,
              const std::string& errorMessage, const std::optional<std::string>& text,
              const code_steps::CodeRunner& runner);
  void commands(const StepId& stepId, const std::string& actionName, const std::string& successMessage,
                const std::string& errorMessage, const std::optional<std::string>& text,
                const code_steps::CodeRunner& runner);
  void accept_alert(const StepId& stepId);
  void dismiss_alert(const StepId& stepId);

  // Run-level and step-level log records.
  using Json = nlohmann::ordered_json;
  void createAndSendTestLog(const Json& status, const Json& schedulerId, const Json& projectId,
                            const Json& suiteRuntimeId, const std::optional<Json>& extra_data = std::nullopt);
  void createAndSendTestLogDetail(const Json& log, const Json& stepId, const Json& sspath, const Json& status,
                                  double seconds, const Json& pageName, const Json& suiteRuntimeId);

  // Load testing: the JMeter step. Never raises for a failed load test; only
  // its closing (detail record, status message) can.
  void run_jmeter_test(const StepId& stepId, const std::string& step_name, const std::string& jmx_url,
                       const std::string& successMessage, const std::string& errorMessage);
  // ---- Reading and verification, and what scripts reach of the reporting layer ----
  void get_element_text(const StepId& stepId, const Locator& where, const std::string& key,
                        const std::optional<std::string>& projectId, const std::string& successMessage,
                        const std::string& errorMessage, const std::optional<std::string>& text_to_remove = std::nullopt);
  void visibility_check(const StepId& stepId, const std::optional<std::string>& projectId, const StepTexts& texts,
                        const ActionParams& actionParams, const std::optional<std::string>& text);
  void assertion(const StepId& stepId, const std::optional<std::string>& projectId, const StepTexts& texts,
                 const Json& resolved_params);
  /// The single-case form: the element's text EQUALS `text`.
  void assertion_on_element(const StepId& stepId, const Locator& where, const StepTexts& texts, const Json& text);
  bool updateGlobalParamValue(const Json& projectId, const Json& key, const Json& value);
  /// The reduced status publisher: {"stepId", "status"} to the local broker. Never throws.
  void send_message_to_rabbitmq(const Json& step_id, const Json& status_message);
  /// Top-left corner of the best match, when it scores high enough.
  using Location = std::pair<int, int>;
  std::optional<Location> some_image_processing_logic(const cv::Mat& image);
  std::optional<Location> compare_images(const cv::Mat& template_image, const cv::Mat& screen);
  // Dropdown selection and file upload.
  void select_option_by_text(const StepId& stepId, const Locator& where, const StepTexts& texts,
                             const std::optional<std::string>& text);
  void file_upload(const StepId& stepId, const Locator& where, const StepTexts& texts,
                   const std::optional<std::string>& file_url);
  // AI-driven steps (src/browser/ai_steps). None of them raises.
  void interpret_and_execute_ai_command(const StepId& stepId, const StepTexts& texts,
                                        const std::optional<std::string>& user_instruction,
                                        const std::optional<std::string>& response_storage_key);
  void process_ai_prompt(const StepId& stepId, const StepTexts& texts, const std::optional<std::string>& prompt,
                         const std::optional<std::string>& storage_key);
  void save_interactive_elements_info(const StepId& stepId, const StepTexts& texts,
                                      const std::optional<std::string>& storage_key);
  std::optional<std::string> get_interactive_elements_info(int max_elements = 500);
  std::optional<std::pair<std::string, std::string>> _find_element_from_ai_info(const StepId& stepId,
                                                                                const Json& ai_target_element);

 private:
  StepContext ctx_;
};

}  // namespace korvane::browser
