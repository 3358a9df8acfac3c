#pragma once
// Client of the generative-language REST API and the service the AI steps use.
//
// The model handle speaks one call, generateContent, for one configured model:
// a single user turn, no system instruction, no generation or safety settings.
// The API key travels only in the "x-goog-api-key" request header; it never
// appears in a URL, a log line or an error text.

#include "common/logging.hpp"
#include "config/settings.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::ai {

/// The model settings the service works with, in the order the settings record
/// lists them.
struct GeminiConfig {
  std::string model_name;
  std::optional<std::string> api_key;
  int timeout = 30;      // seconds, the time limit of one model call
  int max_retries = 3;   // carried for completeness; calls are not retried
  bool enabled = false;

  /// The GEMINI_* fields of the settings record; an unset model name stays
  /// empty and an unset GEMINI_ENABLED counts as disabled.
  static GeminiConfig from_settings(const config::Settings& settings);
};

/// Any failure of a model call: transport, error status, unreadable reply, or
/// a reply without text. Its text never contains the API key.
class GeminiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  bool timed_out = false;
};

/// One generateContent reply.
class GenerateContentResponse {
 public:
  explicit GenerateContentResponse(nlohmann::json body) : body_(std::move(body)) {}

  /// The concatenated text of the first candidate's parts. Throws GeminiError
  /// when the reply carries no text (blocked prompt, no candidates, a
  /// candidate stopped before producing any part).
  std::string text() const;

  const nlohmann::json& raw() const { return body_; }

 private:
  nlohmann::json body_;
};

/// Handle for one model of the generative-language API. It holds no changing
/// state, so one handle may serve several threads. A call blocks for up to
/// the time limit: callers inside the interpreter release the GIL around it.
class GenerativeModel {
 public:
  /// `base_url` without a trailing slash, e.g. "https://generativelanguage.googleapis.com".
  GenerativeModel(std::string model_name, std::string api_key, std::string base_url,
                  std::chrono::seconds timeout);

  const std::string& model_name() const { return model_name_; }
  const std::string& base_url() const { return base_url_; }

  /// Sends `prompt` as one user turn and returns the reply. Throws GeminiError
  /// on any failure, including a non-2xx status.
  GenerateContentResponse generate_content(const std::string& prompt) const;

  /// The address of the generateContent call (without any credential).
  std::string endpoint() const;

  /// The service's address: GEMINI_API_BASE_URL, else the public endpoint.
  static std::string default_base_url();

 private:
  std::string redact(std::string text) const;

  std::string model_name_;
  std::string api_key_;
  std::string base_url_;
  std::chrono::seconds timeout_;
};

class GeminiService {
 public:
  /// Reads the shared configuration and initialises when enabled. Only a
  /// configuration that cannot be built at all throws; a failed
  /// initialisation leaves the service not initialised, with its log line.
  GeminiService();
  /// `settings` must outlive the service (the shared record always does).
  explicit GeminiService(const config::Settings& settings);
  /// With model settings given directly (no settings record behind them).
  explicit GeminiService(GeminiConfig config);

  /// The model handle; null (with a warning) when not initialised.
  std::shared_ptr<GenerativeModel> get_model();
  bool check_status() const { return is_initialized_; }

  /// The reply text, or nothing (with a log line) on any failure or an empty reply.
  std::optional<std::string> generate_content(const std::string& prompt);

  std::optional<std::string> analyze_test_failure(const std::string& error_message,
                                                  const std::optional<std::string>& screenshot_url = std::nullopt);
  std::optional<std::string> generate_test_step_suggestion(const std::string& page_context,
                                                           const std::string& target_element);
  std::optional<std::string> optimize_selector(const std::string& current_selector,
                                               const std::string& html_context);

  /// The prompt texts the three builders send.
  static std::string failure_analysis_prompt(const std::string& error_message,
                                             const std::optional<std::string>& screenshot_url);
  static std::string step_suggestion_prompt(const std::string& page_context, const std::string& target_element);
  static std::string selector_prompt(const std::string& current_selector, const std::string& html_context);

  const GeminiConfig& config() const { return config_; }
  /// The settings record the service was built from; null when built from a bare GeminiConfig.
  const config::Settings* settings() const { return settings_; }
  bool is_initialized() const { return is_initialized_; }

 private:
  GeminiService(const config::Settings* settings, GeminiConfig config);
  void initialize();
  /// Builds a prompt and sends it; a failure while building logs `failure_line` plus the error.
  std::optional<std::string> generate_from(const char* failure_line, const std::function<std::string()>& build_prompt);

  logging::Logger& logger_;  // "GeminiService", not the test-suite logger
  const config::Settings* settings_ = nullptr;
  GeminiConfig config_;
  std::shared_ptr<GenerativeModel> model_;
  bool is_initialized_ = false;
};

}  // namespace korvane::ai
