#pragma once
// The agent's one typed configuration record. Every field is read from the
// process environment variable of exactly the same name, with a ".env" file in
// the working directory behind it and the defaults below behind that.
//
// Readers:
//   const auto& s = korvane::config::get_settings();
//   if (s.API_BASE_URL) use(*s.API_BASE_URL);
//
// Fields whose default is "the start-up value" are optionals: they hold
// nothing (null) when the variable was unset, never an empty string.
// Records are immutable once shared; get_settings() hands out references
// that stay valid for the life of the process, even after a rebuild through
// load_environment_settings().

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::config {

using Json = nlohmann::ordered_json;

/// Field types as they come out of the environment text.
using Text = std::optional<std::string>;            // unset means null
using Whole = long long;
using OptWhole = std::optional<long long>;
using YesNo = bool;
using OptYesNo = std::optional<bool>;
using Decimal = double;
using TextList = std::optional<std::vector<std::string>>;

/// Marks a default that is the variable's value at start-up (null when unset).
struct StartupValue {};

// X(NAME, type, default): every field of Settings, in record order.
#define KORVANE_SETTINGS_FIELDS(X)                                          \
  X(APP_NAME, Text, StartupValue{})                                         \
  X(APP_VERSION, std::string, "1.0.0")                                      \
  X(ENVIRONMENT, Text, StartupValue{})                                      \
  X(DEBUG, OptYesNo, StartupValue{})                                        \
  X(API_BASE_URL, Text, StartupValue{})                                     \
  X(API_TIMEOUT, Whole, 30)                                                 \
  X(API_MAX_RETRIES, Whole, 3)                                              \
  X(KORVANE_LINK_IDLE_SECONDS, Decimal, 60)                                 \
  X(SELENIUM_HUB_URL, Text, StartupValue{})                                 \
  X(SELENIUM_IMPLICIT_WAIT, Whole, 10)                                      \
  X(SELENIUM_EXPLICIT_WAIT, Whole, 30)                                      \
  X(SELENIUM_PAGE_LOAD_TIMEOUT, Whole, 60)                                  \
  X(SELENIUM_SCRIPT_TIMEOUT, Whole, 30)                                     \
  X(SELENIUM_WINDOW_WIDTH, Whole, 1920)                                     \
  X(SELENIUM_WINDOW_HEIGHT, Whole, 1080)                                    \
  X(SELENIUM_HEADLESS, OptYesNo, StartupValue{})                            \
  X(DEFAULT_BROWSER, Text, StartupValue{})                                  \
  X(BROWSER_DOWNLOAD_PATH, Text, StartupValue{})                            \
  X(BROWSER_SCREENSHOT_PATH, Text, StartupValue{})                          \
  X(GEMINI_API_KEY, Text, StartupValue{})                                   \
  X(GEMINI_MODEL_NAME, Text, StartupValue{})                                \
  X(GEMINI_ENABLED, OptYesNo, StartupValue{})                               \
  X(GEMINI_TIMEOUT, Whole, 30)                                              \
  X(GEMINI_MAX_RETRIES, Whole, 3)                                           \
  X(GEMINI_TEMPERATURE, Decimal, 0.1)                                       \
  X(GEMINI_MAX_TOKENS, Whole, 1000)                                         \
  X(CDN_BASE_URL, Text, StartupValue{})                                     \
  X(CDN_API_KEY, Text, std::nullopt)                                        \
  X(CDN_UPLOAD_TIMEOUT, Whole, 60)                                          \
  X(CDN_ENABLED, YesNo, true)                                               \
  X(CDN_MAX_FILE_SIZE, Whole, 10485760)                                     \
  X(RABBITMQ_HOST, Text, StartupValue{})                                    \
  X(RABBITMQ_PORT, OptWhole, StartupValue{})                                \
  X(RABBITMQ_USERNAME, Text, StartupValue{})                                \
  X(RABBITMQ_PASSWORD, Text, StartupValue{})                                \
  X(RABBITMQ_VHOST, Text, StartupValue{})                                   \
  X(RABBITMQ_QUEUE_NAME, Text, StartupValue{})                              \
  X(RABBITMQ_ENABLED, OptYesNo, StartupValue{})                             \
  X(RABBITMQ_EXCHANGE, Text, StartupValue{})                                \
  X(RABBITMQ_ROUTING_KEY, Text, StartupValue{})                             \
  X(DATABASE_URL, Text, std::nullopt)                                       \
  X(DATABASE_TIMEOUT, Whole, 30)                                            \
  X(DATABASE_POOL_SIZE, Whole, 5)                                           \
  X(DATABASE_MAX_OVERFLOW, Whole, 10)                                       \
  X(LOG_LEVEL, Text, StartupValue{})                                        \
  X(LOG_FORMAT, Text, StartupValue{})                                       \
  X(LOG_FILE_PATH, Text, StartupValue{})                                    \
  X(LOG_MAX_FILE_SIZE, Whole, 10485760)                                     \
  X(LOG_BACKUP_COUNT, Whole, 5)                                             \
  X(LOG_ENABLE_CONSOLE, YesNo, true)                                        \
  X(LOG_ENABLE_FILE, YesNo, true)                                           \
  X(JWT_SECRET_KEY, Text, StartupValue{})                                   \
  X(JWT_ALGORITHM, Text, StartupValue{})                                    \
  X(JWT_EXPIRE_MINUTES, OptWhole, StartupValue{})                           \
  X(CORS_ORIGINS, TextList, StartupValue{})                                 \
  X(CORS_ALLOW_CREDENTIALS, YesNo, true)                                    \
  X(MAX_CONCURRENT_TESTS, Whole, 5)                                         \
  X(TEST_EXECUTION_TIMEOUT, Whole, 1800)                                    \
  X(SCREENSHOT_QUALITY, Whole, 85)                                          \
  X(SCREENSHOT_FORMAT, std::string, "PNG")                                  \
  X(KORVANE_SCREENSHOT_RETENTION_DAYS, Whole, 7)                            \
  X(HEALTH_CHECK_TIMEOUT, Whole, 10)                                        \
  X(METRICS_ENABLED, YesNo, true)                                           \
  X(METRICS_PORT, Whole, 9090)

/// One failing field of a build or an assignment.
struct FieldError {
  std::string field;
  std::string message;
};

/// Building or assigning failed; what() names every failing field.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const { return errors_; }

 private:
  std::vector<FieldError> errors_;
};

/// A named setting that is missing or still a placeholder in production.
class ConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Settings {
 public:
#define KORVANE_SETTINGS_DECLARE(name, type, dflt) type name;
  KORVANE_SETTINGS_FIELDS(KORVANE_SETTINGS_DECLARE)
#undef KORVANE_SETTINGS_DECLARE

  /// Every field at its default (start-up values where that is the default).
  Settings();

  /// Environment over ".env" (in the working directory) over defaults.
  static Settings from_environment();
  /// Fields given as environment text; the rest keep their defaults. A name
  /// that is not a field fails like a bad value does.
  static Settings build(const std::map<std::string, std::string>& values);

  /// Assigns one field from text with the same conversion and checks as a
  /// build; nothing leaves the field unset (only fields that may be null).
  void assign(std::string_view field, const std::optional<std::string>& text);

  /// The field names, in record order.
  static const std::vector<std::string_view>& field_names();

  bool is_development() const;
  bool is_production() const;
  bool is_testing() const;

  std::vector<std::string> get_cors_origins() const;
  Json get_selenium_options() const;
  std::vector<std::string> get_chrome_options() const;
  Json get_firefox_options() const;
  /// Null when DATABASE_URL is unset or empty.
  Json get_database_config() const;
  Json get_logging_config() const;
  /// Values safe to show: never a secret.
  Json get_settings_summary() const;
};

/// The shared record; the first call builds it.
const Settings& get_settings();
/// The record built when the configuration was first loaded; it stays the
/// same after a rebuild through load_environment_settings().
const Settings& settings();
/// Sets ENVIRONMENT to `env` when given, then builds a fresh shared record.
const Settings& load_environment_settings(const std::optional<std::string>& env = std::nullopt);
/// The production check on the shared record: true, or ConfigurationError.
bool validate_settings();

/// The variable's value when the configuration was first loaded (tests and
/// rebuilds read it; it is captured once).
std::optional<std::string> startup_value(std::string_view name);

}  // namespace korvane::config
