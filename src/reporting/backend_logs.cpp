/*
 * Turns test log, step and parameter records into JSON requests and folds each outcome into an
 * optional: a value when the backend sent usable JSON, nothing otherwise. A request runs through
 * payload, target address, HTTP call, status check and parse, inside a try block whose handler
 * logs what went wrong. The two log posts use the at-most-once options, while the parameter update
 * and read use the plain ones. The free functions at the end forward to one shared instance.
 */
#include "reporting/backend_logs.hpp"

#include "common/logging.hpp"
#include "common/peer_json.hpp"
#include "config/settings.hpp"
#include "model/forms.hpp"
#include "reporting/console.hpp"
#include "reporting/request_limits.hpp"
#include "reporting/testsuite_logger.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace korvane::reporting {
namespace {

logging::Logger& log() { return logging::get_logger(kTestSuiteLoggerName); }

// An empty string counts as blank too, since the search then finds nothing. A body of "\r\n" is
// blank, but "null" is not and goes on to the parser.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// The reply's JSON, with a JSON null counted as no result.
std::optional<Json> as_result(Json parsed) {
  // Only null is dropped: false, 0 and an empty object are still results, so callers must test the
  // optional and not the value's truth.
  if (parsed.is_null()) return std::nullopt;
  return parsed;
}

}  // namespace

TestLogService::TestLogService(std::optional<std::string> base_url, http::Options options)
    : base_url_(std::move(base_url)), options_(std::move(options)) {
  // Run and step records are sent at most once: a record the backend may
  // have stored is never sent again, and one that fails is logged with its
  // payload ("API Error: ..."), so a lost record always leaves a line and a
  // doubled one cannot happen.
  record_options_ = options_;
  // Set on the copy only, so options_ keeps what the caller passed for the parameter requests.
  record_options_.at_most_once = true;
}

http::Options TestLogService::default_options() {
  return request_limits([](const config::Settings& s) { return s.API_TIMEOUT; }, 30);
}

// The static is built once, even when several threads make the first call together. A later change
// to the setting does not reach it.
const TestLogService& TestLogService::instance() {
  static const TestLogService service(config::get_settings().API_BASE_URL);
  return service;
}

// Joins by plain concatenation, so the base should not end in a slash: the paths already begin
// with one. It throws when no base is set, which is why callers invoke it inside their try block.
std::string TestLogService::url(const std::string& path) const {
  if (!base_url_) throw http::HttpError("API_BASE_URL is not set; cannot reach " + path);
  return *base_url_ + path;
}

std::optional<Json> TestLogService::map_and_post_test_log(const model::TestLog& test_log) const {
  // Built before the try block because the handler prints it. An exception from the conversion
  // itself therefore reaches the caller.
  const Json payload = model::to_json(test_log);
  try {
    const std::string target = url(kTestLogPath);
    const auto response = http::post_json(target, python_json::dumps(payload), record_options_);
    // The status is checked before the body, so an error reply with an empty body is logged as an
    // HTTP failure and not as an empty response.
    http::raise_for_status(response, target);
    if (blank(response.body)) {
      log().warning("API returned empty response");
      return std::nullopt;
    }
    try {
      return as_result(peer_json::parse<Json>(response.body));
    } catch (const Json::parse_error& e) {
      // Logs the reply and not the payload, as the request got through and only the answer is
      // unreadable.
      log().error("JSON Decode Error - Response text: '" + response.body + "', Error: " + e.what());
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    log().error(std::string("API Error: ") + e.what() + ", Payload: " + python_json::repr(payload));
    return std::nullopt;
  }
}

std::optional<Json> TestLogService::map_and_post_test_log_detail(const model::TestLogDetail& test_log_detail) const {
  const Json payload = model::to_json(test_log_detail);
  try {
    const std::string target = url(kTestLogDetailPath);
    print_line("🔍 Sending TestLogDetail to API: " + target);
    print_line("📋 TestLogDetail data: " + python_json::repr(payload));
    const auto response = http::post_json(target, python_json::dumps(payload), record_options_);
    // Status and text are printed before the status check, so a rejected step still shows what the
    // backend answered.
    print_line("📡 API Response Status: " + std::to_string(response.status));
    print_line("📡 API Response Text: " + response.body);
    http::raise_for_status(response, target);
    if (blank(response.body)) {
      log().warning("API returned empty response for test log detail");
      return std::nullopt;
    }
    // Declared outside the inner try because the success line below needs it. That line must come
    // before the move, which may leave the value empty.
    Json parsed;
    try {
      parsed = peer_json::parse<Json>(response.body);
    } catch (const Json::parse_error& e) {
      log().error("JSON Decode Error - Response text: '" + response.body + "', Error: " + e.what());
      return std::nullopt;
    }
    print_line("✅ TestLogDetail API Success: " + python_json::repr(parsed));
    return as_result(std::move(parsed));
  } catch (const std::exception& e) {
    log().error(std::string("API Error: ") + e.what() + ", Payload: " + python_json::repr(payload));
    print_line(std::string("❌ TestLogDetail API Error: ") + e.what());
    return std::nullopt;
  }
}

std::optional<Json> TestLogService::map_and_post_global_param(
    const model::ProjectGlobalParamDTO& project_global_param) const {
  const Json payload = model::to_json(project_global_param);
  try {
    const std::string target = url(kGlobalParamUpdatePath);
    // Uses options_, so the at-most-once limit set for log records is not imposed here.
    const auto response = http::put_json(target, python_json::dumps(payload), options_);
    http::raise_for_status(response, target);
    // An empty or broken body is a failure here, unlike the log posts.
    return as_result(peer_json::parse<Json>(response.body));
  } catch (const std::exception& e) {
    log().error(std::string("API Error: ") + e.what() + ", Payload: " + python_json::repr(payload));
    return std::nullopt;
  }
}

std::optional<Json> TestLogService::get_param_by_project_id_and_key(std::int64_t project_id,
                                                                    const std::string& key) const {
  try {
    // Encoding keeps a slash in a key from splitting the path: project 7 with key "a/b" gives a
    // path ending in 7/key/a%2Fb.
    const std::string target = url(std::string(kGlobalParamReadPath) +
                                   http::encode_path_segment(std::to_string(project_id)) + "/key/" +
                                   http::encode_path_segment(key));
    const auto response = http::get(target, options_);
    http::raise_for_status(response, target);
    return as_result(peer_json::parse<Json>(response.body));
  } catch (const std::exception& e) {
    log().error(std::string("Request error occurred: ") + e.what());
    return std::nullopt;
  }
}

// Whichever of these four wrappers runs first creates the shared service, and with it fixes the
// base URL for the others.
std::optional<Json> map_and_post_test_log(const model::TestLog& test_log) {
  return TestLogService::instance().map_and_post_test_log(test_log);
}

std::optional<Json> map_and_post_test_log_detail(const model::TestLogDetail& test_log_detail) {
  return TestLogService::instance().map_and_post_test_log_detail(test_log_detail);
}

std::optional<Json> map_and_post_global_param(const model::ProjectGlobalParamDTO& project_global_param) {
  return TestLogService::instance().map_and_post_global_param(project_global_param);
}

std::optional<Json> get_param_by_project_id_and_key(std::int64_t project_id, const std::string& key) {
  return TestLogService::instance().get_param_by_project_id_and_key(project_id, key);
}

}  // namespace korvane::reporting
