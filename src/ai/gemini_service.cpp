/*
 * Sends prompts to a generateContent endpoint over HTTP and hands back the reply text, or nothing
 * when a step fails. A service call builds its prompt, passes it to the model handle, which posts
 * it and checks status, nesting and JSON in that order, and then takes the text out of the
 * returned reply object. The handle and the reply report failures by throwing GeminiError; the
 * service catches these and turns them into a log line and an empty optional. The handle is
 * created while the service is constructed and is only read afterwards, so a service that starts
 * without one stays that way.
 */
#include "ai/gemini_service.hpp"

#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/peer_json.hpp"
#include "common/python_json.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace korvane::ai {
namespace {

constexpr const char* kDefaultBaseUrl = "https://generativelanguage.googleapis.com";
constexpr const char* kApiKeyHeader = "x-goog-api-key";
constexpr int kDefaultTimeoutSeconds = 30;
// Upper bound for the connect phase alone; a total time limit shorter than this takes its place.
constexpr std::chrono::seconds kMaxConnectTimeout{10};
// Counted in bytes of the raw body, and used for quoting both error bodies and replies that are
// not JSON.
constexpr std::size_t kErrorBodyShown = 300;

// Prompts go out with a leading line break, every non-empty line indented by
// twelve spaces, blank lines empty, and twelve spaces after the last line.
std::string layout_prompt(std::initializer_list<std::string> lines) {
  static const std::string indent(12, ' ');
  std::string text = "\n";
  for (const auto& line : lines) {
    // The lines "a" and "" give a line break, twelve spaces, "a", two line breaks and twelve
    // closing spaces. Only the start of an element is indented: line breaks inside one, as in a
    // piece of HTML, are followed by whatever the caller's text has there.
    if (!line.empty()) text += indent + line;
    text += '\n';
  }
  text += indent;
  return text;
}

// Builds the text for a non-2xx answer, preferring the API's own error object over the raw body. A
// 404 whose error has status "NOT_FOUND" and message "no such model" reads "generateContent
// answered HTTP 404 NOT_FOUND: no such model". The result may echo outside text, so the caller
// passes it through redact().
std::string describe_error_status(const http::Response& response) {
  std::string text = "generateContent answered HTTP " + std::to_string(response.status);
  const auto body = peer_json::parse_or_discarded<nlohmann::json>(response.body);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    // The body is const, and operator[] on a const JSON object requires that the key exists, hence
    // contains() before each access. The is_string() tests keep get<std::string>() from throwing
    // over an oddly typed field while an error is being described.
    const auto& error = body["error"];
    if (error.contains("status") && error["status"].is_string()) text += " " + error["status"].get<std::string>();
    if (error.contains("message") && error["message"].is_string()) text += ": " + error["message"].get<std::string>();
    return text;
  }
  // Reached for bodies without an error object, for example an HTML page from a proxy.
  if (!response.body.empty()) {
    text += ": " + response.body.substr(0, kErrorBodyShown);
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// GenerateContentResponse

std::string GenerateContentResponse::text() const {
  if (!body_.is_object()) throw GeminiError("the model reply is not a JSON object");
  const auto candidates = body_.find("candidates");
  if (candidates == body_.end() || !candidates->is_array() || candidates->empty()) {
    // A blocked prompt is answered without candidates, and the cause then sits beside them in
    // promptFeedback, so it is added to the error when present.
    std::string reason;
    if (const auto feedback = body_.find("promptFeedback"); feedback != body_.end() && feedback->is_object()) {
      if (const auto block = feedback->find("blockReason"); block != feedback->end() && block->is_string()) {
        reason = " (prompt blocked: " + block->get<std::string>() + ")";
      }
    }
    throw GeminiError("the model reply has no candidates" + reason);
  }
  // Further candidates are ignored. Index 0 exists because an empty array was refused above.
  const auto& candidate = (*candidates)[0];
  // Records that a text part was seen, not that it had content: a part with "text": "" yields an
  // empty string without an exception, and the service reports that case with its own warning.
  bool has_text = false;
  std::string text;
  if (candidate.is_object()) {
    if (const auto content = candidate.find("content"); content != candidate.end() && content->is_object()) {
      if (const auto parts = content->find("parts"); parts != content->end() && parts->is_array()) {
        for (const auto& part : *parts) {
          // Parts of another kind or shape are skipped, so text on either side of them is still
          // joined in order.
          if (!part.is_object()) continue;
          const auto t = part.find("text");
          if (t == part.end() || !t->is_string()) continue;
          text += t->get<std::string>();
          has_text = true;
        }
      }
    }
  }
  if (!has_text) {
    // A candidate can end before giving any text, for instance at its token limit; the finish
    // reason tells that apart from a malformed reply.
    std::string reason;
    if (candidate.is_object()) {
      if (const auto finish = candidate.find("finishReason"); finish != candidate.end() && finish->is_string()) {
        reason = " (finish reason: " + finish->get<std::string>() + ")";
      }
    }
    throw GeminiError("the model reply carries no text" + reason);
  }
  return text;
}

// ---------------------------------------------------------------------------
// GenerativeModel

GenerativeModel::GenerativeModel(std::string model_name, std::string api_key, std::string base_url,
                                 std::chrono::seconds timeout)
    : model_name_(std::move(model_name)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::seconds(kDefaultTimeoutSeconds)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Checked after the trailing slashes are gone, so an address of just "/" counts as empty too.
  // During service start-up this exception ends in the catch block of initialize().
  if (model_name_.empty()) throw GeminiError("the model name is empty");
  if (base_url_.empty()) throw GeminiError("the model service address is empty");
}

std::string GenerativeModel::default_base_url() {
  // A variable that is set but empty is treated like an unset one.
  auto value = env::get_or("GEMINI_API_BASE_URL", "");
  return value.empty() ? std::string(kDefaultBaseUrl) : value;
}

std::string GenerativeModel::endpoint() const {
  // Both "gemini-x" and the API's own "models/gemini-x" spelling name a model.
  std::string_view name = model_name_;
  // Seven is the length of "models/". Without this step "models/gemini-x" would have "models" in
  // its path twice; with it, both spellings end in "/v1beta/models/gemini-x:generateContent".
  if (name.starts_with("models/")) name.remove_prefix(7);
  return base_url_ + "/v1beta/models/" + http::encode_path_segment(name) + ":generateContent";
}

std::string GenerativeModel::redact(std::string text) const {
  // Nothing we send puts the key in a URL, but an error text may still echo
  // what a proxy or the service saw; the key must never reach a log line.
  if (api_key_.empty()) return text;
  // The empty key has to be ruled out before this loop: an empty search text matches at every
  // position, so the text would grow without end.
  for (auto pos = text.find(api_key_); pos != std::string::npos; pos = text.find(api_key_, pos)) {
    text.replace(pos, api_key_.size(), "***");
    // Continues behind the inserted stars, so the replacement itself is never searched; a key made
    // of a single star would otherwise match forever.
    pos += 3;
  }
  return text;
}

// Reads members without changing them, which is what lets threads share a handle. Each failure
// leaves as GeminiError, and those quoting text from outside are redacted first.
GenerateContentResponse GenerativeModel::generate_content(const std::string& prompt) const {
  // Produces {"contents": [{"role": "user", "parts": [{"text": prompt}]}]}. The explicit array()
  // calls keep the one-element lists arrays instead of leaving it to how the JSON library reads
  // nested braces.
  python_json::Json body = {
      {"contents", python_json::Json::array({{{"role", "user"}, {"parts", python_json::Json::array({{{"text", prompt}}})}}})}};

  http::Options options;
  options.total_timeout = timeout_;
  // The connect limit never exceeds the whole call's: 30 s in total allows 10 s to connect, 4 s in
  // total allows 4 s. The template argument brings both durations to milliseconds for the
  // comparison.
  options.connect_timeout = std::min<std::chrono::milliseconds>(timeout_, kMaxConnectTimeout);
  options.headers = {{kApiKeyHeader, api_key_}};
  // The key travels in a header: a redirect must not carry it to another host
  // or over plain http.
  options.same_origin_redirects = true;

  http::Response response;
  try {
    response = http::post_json(endpoint(), python_json::dumps(body), options);
  } catch (const http::HttpError& e) {
    GeminiError error(redact(e.timed_out ? "the model call timed out after " + std::to_string(timeout_.count()) +
                                               " s: " + e.what()
                                         : std::string("the model service could not be reached: ") + e.what()));
    // This is a new exception of another type, so the flag has to be copied for callers to tell a
    // slow service from an unreachable one.
    error.timed_out = e.timed_out;
    throw error;
  }
  // Comes before any parsing of the reply, because an error body need not be JSON and has its own
  // description.
  if (!response.ok()) throw GeminiError(redact(describe_error_status(response)));
  // Measured on the raw text, so a reply that is too deep is refused before a nested value is
  // built from it; work on such a value, copying included, can recurse once per level.
  if (python_json::nested_deeper_than(response.body)) {
    throw GeminiError("the model reply nests deeper than " + std::to_string(python_json::kMaxDepth) + " levels");
  }
  // With exceptions turned off the parser returns a discarded value for bad input, which lets the
  // error below quote the start of the reply.
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) {
    throw GeminiError(redact("the model reply is not JSON: " + response.body.substr(0, kErrorBodyShown)));
  }
  return GenerateContentResponse(std::move(parsed));
}

// ---------------------------------------------------------------------------
// GeminiService

GeminiConfig GeminiConfig::from_settings(const config::Settings& settings) {
  GeminiConfig config;
  // An empty name is not refused here; the constructor of GenerativeModel throws on it, and an
  // enabled service then stays uninitialised.
  config.model_name = settings.GEMINI_MODEL_NAME.value_or("");
  config.api_key = settings.GEMINI_API_KEY;
  // The upper bound of one day keeps the cast to int in range. A negative setting becomes 0, which
  // the model handle in turn replaces with its default of 30 seconds, while config() goes on
  // showing 0.
  config.timeout = static_cast<int>(std::clamp<long long>(settings.GEMINI_TIMEOUT, 0, 24 * 3600));
  config.max_retries = static_cast<int>(std::clamp<long long>(settings.GEMINI_MAX_RETRIES, 0, 1000));
  config.enabled = settings.GEMINI_ENABLED.value_or(false);
  return config;
}

GeminiService::GeminiService() : GeminiService(config::get_settings()) {}

GeminiService::GeminiService(const config::Settings& settings)
    : GeminiService(&settings, GeminiConfig::from_settings(settings)) {}

GeminiService::GeminiService(GeminiConfig config) : GeminiService(nullptr, std::move(config)) {}

// The other constructors all end here. The settings pointer is stored without ownership and is
// null when a bare configuration was given.
GeminiService::GeminiService(const config::Settings* settings, GeminiConfig config)
    : logger_(logging::get_logger("GeminiService")), settings_(settings), config_(std::move(config)) {
  // Being disabled is a normal state, so it is logged as information and the key is not looked at;
  // generation calls then return nothing.
  if (!config_.enabled) {
    logger_.info("Gemini service disabled by configuration");
    return;
  }
  initialize();
}

// Ends in one of two states: handle present and flag true, or handle null and flag false. Standard
// exceptions are logged here instead of leaving the constructor.
void GeminiService::initialize() {
  try {
    // An unset key and an empty one are the same case; returning early leaves the members at their
    // defaults.
    if (!config_.api_key || config_.api_key->empty()) {
      logger_.error("GeminiService Başlatma Hatası: GEMINI_API_KEY ortam değişkeni bulunamadı!");
      return;
    }
    // The key lives in the handle and goes out as a header on each call;
    // nothing is sent to the service until the first generation.
    const std::string key = *config_.api_key;
    const std::string base_url = GenerativeModel::default_base_url();
    logger_.info("Google API Anahtarı başarıyla yapılandırıldı (GeminiService).");
    // The handle's constructor can throw, so the flag is set only after it has succeeded.
    model_ = std::make_shared<GenerativeModel>(config_.model_name, key, base_url,
                                               std::chrono::seconds(config_.timeout));
    is_initialized_ = true;
    logger_.info("'" + config_.model_name + "' modeli başarıyla başlatıldı (GeminiService).");
  } catch (const std::exception& e) {
    // Both are undone together, because the exception may also come from the log call after they
    // were set.
    model_.reset();
    is_initialized_ = false;
    logger_.error(std::string("Gemini modeli başlatılırken beklenmedik hata: ") + e.what(),
                  logging::current_exception_text());
  }
}

// The caller shares ownership, so a handle it keeps stays valid even after the service is gone.
std::shared_ptr<GenerativeModel> GeminiService::get_model() {
  if (!is_initialized_) logger_.warning("Gemini modeli başlatılmadığı için get_model() None döndürüyor.");
  return model_;
}

std::optional<std::string> GeminiService::generate_content(const std::string& prompt) {
  if (!is_initialized_ || !model_) {
    logger_.error("Gemini service not initialized");
    return std::nullopt;
  }
  try {
    // Transport and status failures throw from the first call, a reply without text from the
    // second; one catch serves both.
    auto text = model_->generate_content(prompt).text();
    // Callers therefore get either a non-empty text or nothing, and never have to test for an
    // empty string.
    if (!text.empty()) return text;
    logger_.warning("Empty response from Gemini");
  } catch (const std::exception& e) {
    logger_.error(std::string("Gemini content generation failed: ") + e.what());
  }
  return std::nullopt;
}

std::string GeminiService::failure_analysis_prompt(const std::string& error_message,
                                                   const std::optional<std::string>& screenshot_url) {
  // A missing link and an empty one both read "Not available", so the prompt's line is never left
  // blank.
  const std::string screenshot = screenshot_url && !screenshot_url->empty() ? *screenshot_url : "Not available";
  return layout_prompt({
      "Test automation failure analysis:",
      "Error: " + error_message,
      "Screenshot: " + screenshot,
      "",
      "Please analyze this test failure and provide:",
      "1. Possible root causes",
      "2. Suggested solutions",
      "3. Prevention strategies",
      "",
      "Keep the response concise and actionable.",
  });
}

// Static and without I/O, like the other two builders, so the exact wording can be checked without
// a configured service.
std::string GeminiService::step_suggestion_prompt(const std::string& page_context, const std::string& target_element) {
  return layout_prompt({
      "Page context: " + page_context,
      "Target element: " + target_element,
      "",
      "Suggest effective test steps for this element interaction.",
      "Consider:",
      "1. Element identification strategies",
      "2. Wait conditions",
      "3. Error handling",
      "4. Best practices",
      "",
      "Provide concise, actionable suggestions.",
  });
}

// Both inputs go in unchanged and uncut, so the length of the HTML context decides the size of the
// request.
std::string GeminiService::selector_prompt(const std::string& current_selector, const std::string& html_context) {
  return layout_prompt({
      "Current selector: " + current_selector,
      "HTML context: " + html_context,
      "",
      "Suggest a more reliable and maintainable selector.",
      "Consider:",
      "1. Selector stability",
      "2. Performance",
      "3. Readability",
      "4. Best practices",
      "",
      "Provide the improved selector with brief explanation.",
  });
}

std::optional<std::string> GeminiService::generate_from(const char* failure_line,
                                                         const std::function<std::string()>& build_prompt) {
  // The prompt is built inside the try, which is why callers pass a function rather than a
  // finished string. Failures while sending are logged by generate_content() itself and arrive
  // here as an empty result.
  try {
    return generate_content(build_prompt());
  } catch (const std::exception& e) {
    logger_.error(failure_line + std::string(e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> GeminiService::analyze_test_failure(const std::string& error_message,
                                                                const std::optional<std::string>& screenshot_url) {
  // Capturing by reference is enough because generate_from() runs the function before it returns
  // and does not keep it.
  return generate_from("Test failure analysis failed: ",
                       [&] { return failure_analysis_prompt(error_message, screenshot_url); });
}

std::optional<std::string> GeminiService::generate_test_step_suggestion(const std::string& page_context,
                                                                         const std::string& target_element) {
  return generate_from("Test step suggestion failed: ",
                       [&] { return step_suggestion_prompt(page_context, target_element); });
}

std::optional<std::string> GeminiService::optimize_selector(const std::string& current_selector,
                                                            const std::string& html_context) {
  return generate_from("Selector optimization failed: ", [&] { return selector_prompt(current_selector, html_context); });
}

}  // namespace korvane::ai
