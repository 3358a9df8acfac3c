/*
 * Turns environment text into typed Settings records and shares them across the process. The field
 * list macro is expanded into the constructor, the name list and a table of per-field assign and
 * clear functions. A load merges the environment with the .env file, build() converts and checks
 * each text, and install() stores the record and makes it current. The start-up snapshot must be
 * taken before ENVIRONMENT is changed, because later builds draw defaults from it. The getters
 * shape a finished record into options for browsers, logging and the database.
 */
#include "config/settings.hpp"

#include "common/dotenv.hpp"
#include "common/env.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace korvane::config {
namespace {

constexpr const char* kEnvironments[] = {"development", "testing", "staging", "production"};
constexpr const char* kLogLevels[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result; an all-blank text
// comes back empty.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Conversions from environment text. Each returns an error message, empty on success.
std::string convert(std::string_view text, std::string& out) {
  out = std::string(text);
  return {};
}

// Empty text still engages the optional: the result is an empty string, not null.
std::string convert(std::string_view text, Text& out) {
  out = std::string(text);
  return {};
}

// from_chars takes no leading plus, so it is cut off first: " +42 " gives 42. Empty text, "4.0"
// and "1e3" fail the digit test.
std::string convert(std::string_view text, Whole& out) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  const bool digits_only = !t.empty() && std::all_of(t.begin() + (t.front() == '-' ? 1 : 0), t.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  long long value = 0;
  // A lone "-" passes all_of, because nothing is left to test after the sign, so it is excluded
  // here.
  if (digits_only && t != "-") {
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // A number beyond the range of long long sets ec and falls through to the error.
    if (ec == std::errc() && ptr == t.data() + t.size()) {
      out = value;
      return {};
    }
  }
  return "Input should be a valid integer, unable to parse string as an integer";
}

std::string convert(std::string_view text, OptWhole& out) {
  Whole value = 0;
  auto err = convert(text, value);
  if (err.empty()) out = value;
  return err;
}

std::string convert(std::string_view text, Decimal& out) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Plain decimal text only: digits with an optional fraction (no inf/nan).
  std::size_t i = (!t.empty() && t.front() == '-') ? 1 : 0;
  std::size_t digits = 0;
  bool seen_dot = false;
  bool ok = i < t.size();
  for (; ok && i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++digits;
    } else if (t[i] == '.' && !seen_dot) {
      seen_dot = true;
    } else {
      ok = false;
    }
  }
  // At least one digit is needed, so "." fails while "5." and ".5" pass; an exponent such as "1e3"
  // was already refused at the letter.
  if (ok && digits > 0) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec == std::errc() && ptr == t.data() + t.size()) {
      out = value;
      return {};
    }
  }
  return "Input should be a valid number, unable to parse string as a number";
}

std::string convert(std::string_view text, YesNo& out) {
  // Case is folded but blanks are not trimmed: "TRUE" is accepted, "true " is an error.
  const std::string v = lower(text);
  for (const char* yes : {"1", "true", "t", "yes", "y", "on"}) {
    if (v == yes) {
      out = true;
      return {};
    }
  }
  for (const char* no : {"0", "false", "f", "no", "n", "off"}) {
    if (v == no) {
      out = false;
      return {};
    }
  }
  return "Input should be a valid boolean, unable to interpret input";
}

std::string convert(std::string_view text, OptYesNo& out) {
  bool value = false;
  auto err = convert(text, value);
  if (err.empty()) out = value;
  return err;
}

std::string convert(std::string_view text, TextList& out) {
  // A JSON array of texts is taken as it is; anything else is a comma list.
  try {
    const auto parsed = nlohmann::json::parse(text);
    // An array holding a non-text, such as ["a",1], is not taken as JSON and is split at its comma
    // like plain text.
    if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); })) {
      std::vector<std::string> list;
      for (const auto& v : parsed) list.push_back(v.get<std::string>());
      out = std::move(list);
      return {};
    }
  } catch (const nlohmann::json::exception&) {
  }
  // "a, b" gives "a" and "b", and "a,,b" keeps an empty middle entry. Empty text yields one empty
  // entry, so this conversion never returns an error.
  std::vector<std::string> list;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    list.emplace_back(trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out = std::move(list);
  return {};
}

std::string allowed_list(const auto& values) {
  std::string out = "[";
  bool first = true;
  for (const char* v : values) {
    if (!first) out += ", ";
    first = false;
    out += "'";
    out += v;
    out += "'";
  }
  return out + "]";
}

// Field checks that run after the conversion; they may normalise the value.
template <class T>
std::string check(std::string_view, T&) {
  // Overload resolution prefers the non-template checks for Text, Whole and Decimal; other types,
  // such as OptWhole and TextList, land here and pass.
  return {};
}

std::string check(std::string_view field, Text& value) {
  if (!value) return {};
  if (field == "ENVIRONMENT") {
    // The match is exact, so "Production" is refused, whereas LOG_LEVEL below ignores case and
    // stores "info" as "INFO".
    for (const char* e : kEnvironments) {
      if (*value == e) return {};
    }
    return "Environment must be one of: " + allowed_list(kEnvironments);
  }
  if (field == "LOG_LEVEL") {
    const std::string up = upper(*value);
    for (const char* l : kLogLevels) {
      if (up == l) {
        value = up;
        return {};
      }
    }
    return "Log level must be one of: " + allowed_list(kLogLevels);
  }
  return {};
}

// The agent's own limits (time-outs, ages, sizes) count down from the
// value; a negative one would fire at once, so 0 is the lowest (it turns
// the limit off where the setting says so).
std::string check_not_negative(std::string_view field, double value) {
  // The prefix limits the rule to the agent's own fields: -1 fails for KORVANE_LINK_IDLE_SECONDS,
  // while 0 passes.
  if (field.starts_with("KORVANE_") && value < 0) return "Input should be greater than or equal to 0";
  return {};
}
std::string check(std::string_view field, Whole& value) { return check_not_negative(field, static_cast<double>(value)); }
std::string check(std::string_view field, Decimal& value) { return check_not_negative(field, value); }

template <class T>
std::string convert_and_check(std::string_view field, std::string_view text, T& out) {
  // Works on a copy and writes it back only after both steps succeed, so a rejected text leaves
  // the field as it was.
  T value = out;
  auto err = convert(text, value);
  if (err.empty()) err = check(field, value);
  if (err.empty()) out = std::move(value);
  return err;
}

// The environment as it was when the configuration was first loaded.
const std::map<std::string, std::string, std::less<>>& startup_snapshot() {
  // Filled by whichever caller comes first; later changes to the environment do not reach it, and
  // values from .env are not part of it.
  static const auto snapshot = [] {
    std::map<std::string, std::string, std::less<>> values;
    for (auto name : Settings::field_names()) {
      if (auto v = env::get(std::string(name).c_str())) values.emplace(std::string(name), *v);
    }
    return values;
  }();
  return snapshot;
}

// A variable unset at start-up leaves T{}, which is null for the optional types that use
// StartupValue. The error text of the conversion is dropped here.
template <class T>
T default_of(std::string_view field, StartupValue) {
  T value{};
  if (auto raw = startup_value(field)) {
    // The start-up text was accepted by the first build; a rebuild reads it the
    // same way so that every field keeps its declared type.
    convert_and_check(field, *raw, value);
  }
  return value;
}

// Takes the literal defaults, turning 60 into a double for a Decimal or std::nullopt into a null
// Text. The constraint leaves StartupValue to the overload above.
template <class T, class D>
  requires(!std::is_same_v<std::decay_t<D>, StartupValue>)
T default_of(std::string_view, D&& value) {
  return T(std::forward<D>(value));
}

using Assigner = std::string (*)(Settings&, std::string_view text);
using Clearer = bool (*)(Settings&);

// Captureless lambdas convert to plain function pointers, so one table can reach members of
// different types by name.
struct FieldInfo {
  std::string_view name;
  Assigner assign;
  Clearer clear;
};

// Fallback for types that cannot be null; false makes assign() throw. For optionals the more
// specialised overload below wins.
template <class T>
bool clear_value(T&) {
  return false;
}
template <class T>
bool clear_value(std::optional<T>& value) {
  value.reset();
  return true;
}

// Expands to one row per field, in declaration order. Each lambda names its member directly, so
// the member's type picks the convert, check and clear_value overloads.
const std::vector<FieldInfo>& field_table() {
  static const std::vector<FieldInfo> table = {
#define KORVANE_SETTINGS_INFO(name, type, dflt)                                                  \
  FieldInfo{#name, [](Settings& s, std::string_view text) { return convert_and_check(#name, text, s.name); }, \
            [](Settings& s) { return clear_value(s.name); }},
      KORVANE_SETTINGS_FIELDS(KORVANE_SETTINGS_INFO)
#undef KORVANE_SETTINGS_INFO
  };
  return table;
}

// Returns null for an unknown name, which build() and assign() turn into a validation error.
const FieldInfo* find_field(std::string_view name) {
  for (const auto& f : field_table()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::map<std::string, std::string> read_dotenv_file() {
  // The path is relative and the file is opened anew at each load, so a rebuild sees edits to it.
  // A file that cannot be opened counts as empty.
  std::ifstream in(".env", std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  return dotenv::parse(buffer.str());
}

std::string error_text(const std::vector<FieldError>& errors) {
  std::string out = std::to_string(errors.size()) + (errors.size() == 1 ? " validation error" : " validation errors") +
                    " for Settings";
  for (const auto& e : errors) out += "\n" + e.field + "\n  " + e.message;
  return out;
}

// Built records live as long as the process: readers may keep references.
struct Registry {
  std::mutex mutex;
  std::deque<std::unique_ptr<const Settings>> built;
  // current moves with each rebuild; first is set by the first install and then stays.
  std::atomic<const Settings*> current{nullptr};
  std::atomic<const Settings*> first{nullptr};
};

Registry& registry() {
  static Registry r;
  return r;
}

// The registry owns the record before its pointer is published. The mutex serialises writers only,
// since readers load the atomics without it.
const Settings& install(Settings record) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.built.push_back(std::make_unique<const Settings>(std::move(record)));
  const Settings* p = r.built.back().get();
  r.current.store(p);
  if (!r.first.load()) r.first.store(p);
  return *p;
}

// An unset field becomes JSON null, so its key still appears in the output.
Json text_json(const Text& value) { return value ? Json(*value) : Json(nullptr); }
Json yes_no_json(const OptYesNo& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// The base class is initialised before errors_, so the message is built before the vector is moved
// away.
ValidationError::ValidationError(std::vector<FieldError> errors)
    : std::runtime_error(error_text(errors)), errors_(std::move(errors)) {}

Settings::Settings() {
// The type of the default picks the default_of overload: StartupValue reads the snapshot, anything
// else is converted directly.
#define KORVANE_SETTINGS_INIT(name, type, dflt) name = default_of<type>(#name, dflt);
  KORVANE_SETTINGS_FIELDS(KORVANE_SETTINGS_INIT)
#undef KORVANE_SETTINGS_INIT
}

const std::vector<std::string_view>& Settings::field_names() {
  static const std::vector<std::string_view> names = {
#define KORVANE_SETTINGS_NAME(name, type, dflt) #name,
      KORVANE_SETTINGS_FIELDS(KORVANE_SETTINGS_NAME)
#undef KORVANE_SETTINGS_NAME
  };
  return names;
}

// Also empty for a name that is not a field, since the snapshot captures field names only.
std::optional<std::string> startup_value(std::string_view name) {
  const auto& snapshot = startup_snapshot();
  const auto it = snapshot.find(name);
  if (it == snapshot.end()) return std::nullopt;
  return it->second;
}

Settings Settings::build(const std::map<std::string, std::string>& values) {
  startup_snapshot();
  Settings record;
  std::vector<FieldError> errors;
  // Errors are gathered over all values, so one exception reports every bad field and no partly
  // filled record is returned.
  for (const auto& [name, text] : values) {
    const FieldInfo* field = find_field(name);
    if (!field) {
      errors.push_back({name, "Extra inputs are not permitted"});
      continue;
    }
    if (auto err = field->assign(record, text); !err.empty()) errors.push_back({name, std::move(err)});
  }
  if (!errors.empty()) {
    // Report in record order, as the fields are declared.
    std::stable_sort(errors.begin(), errors.end(), [](const FieldError& a, const FieldError& b) {
      // The map yields names alphabetically, so API_TIMEOUT comes before DEBUG until this sort
      // compares positions 5 and 3. Unknown names get the position past the end and go last.
      const auto& names = field_names();
      const auto pos = [&](const std::string& n) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), n) - names.begin());
      };
      return pos(a.field) < pos(b.field);
    });
    throw ValidationError(std::move(errors));
  }
  return record;
}

Settings Settings::from_environment() {
  startup_snapshot();
  const auto file_values = read_dotenv_file();
  std::map<std::string, std::string> values;
  // Only known fields are looked up, so unrelated keys in .env never reach the unknown-name error
  // in build().
  for (auto name : field_names()) {
    const std::string key(name);
    if (auto v = env::get(key.c_str())) {
      values.emplace(key, *v);
    } else if (auto it = file_values.find(key); it != file_values.end()) {
      values.emplace(key, it->second);
    }
  }
  return build(values);
}

// Each failure throws before the field is changed, so the record keeps its old value.
void Settings::assign(std::string_view field, const std::optional<std::string>& text) {
  const FieldInfo* info = find_field(field);
  if (!info) throw ValidationError({{std::string(field), "Object has no attribute '" + std::string(field) + "'"}});
  if (!text) {
    if (!info->clear(*this)) throw ValidationError({{std::string(field), "Input should not be None"}});
    return;
  }
  if (auto err = info->assign(*this, *text); !err.empty()) throw ValidationError({{std::string(field), err}});
}

// A null optional equals no text, so all three tests are false when ENVIRONMENT is unset, as they
// are for "staging".
bool Settings::is_development() const { return ENVIRONMENT == "development"; }
bool Settings::is_production() const { return ENVIRONMENT == "production"; }
bool Settings::is_testing() const { return ENVIRONMENT == "testing"; }

std::vector<std::string> Settings::get_cors_origins() const {
  if (is_development() || is_production()) return CORS_ORIGINS ? *CORS_ORIGINS : std::vector<std::string>{};
  return {"*"};
}

Json Settings::get_selenium_options() const {
  Json o = Json::object();
  o["implicit_wait"] = SELENIUM_IMPLICIT_WAIT;
  o["explicit_wait"] = SELENIUM_EXPLICIT_WAIT;
  o["page_load_timeout"] = SELENIUM_PAGE_LOAD_TIMEOUT;
  o["script_timeout"] = SELENIUM_SCRIPT_TIMEOUT;
  // A braced list of pairs that start with a text becomes a JSON object, here with the keys width
  // and height.
  o["window_size"] = Json{{"width", SELENIUM_WINDOW_WIDTH}, {"height", SELENIUM_WINDOW_HEIGHT}};
  o["headless"] = yes_no_json(SELENIUM_HEADLESS);
  o["download_path"] = text_json(BROWSER_DOWNLOAD_PATH);
  o["screenshot_path"] = text_json(BROWSER_SCREENSHOT_PATH);
  return o;
}

std::vector<std::string> Settings::get_chrome_options() const {
  std::vector<std::string> options = {"--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                                      "--disable-web-security", "--allow-running-insecure-content"};
  options.push_back("--window-size=" + std::to_string(SELENIUM_WINDOW_WIDTH) + "," +
                    std::to_string(SELENIUM_WINDOW_HEIGHT));
  // An unset SELENIUM_HEADLESS counts as off.
  if (SELENIUM_HEADLESS.value_or(false)) options.emplace_back("--headless");
  if (is_production()) {
    for (const char* o : {"--disable-extensions", "--disable-plugins", "--disable-images", "--disable-javascript"}) {
      options.emplace_back(o);
    }
  }
  return options;
}

Json Settings::get_firefox_options() const {
  Json o = Json::object();
  o["headless"] = yes_no_json(SELENIUM_HEADLESS);
  // Json::array forces a plain list, such as [1920,1080], unlike the object in
  // get_selenium_options().
  o["window_size"] = Json::array({SELENIUM_WINDOW_WIDTH, SELENIUM_WINDOW_HEIGHT});
  if (is_production()) {
    o["disable_extensions"] = true;
    o["disable_plugins"] = true;
  }
  return o;
}

Json Settings::get_database_config() const {
  if (!DATABASE_URL || DATABASE_URL->empty()) return nullptr;
  Json o = Json::object();
  o["url"] = *DATABASE_URL;
  o["timeout"] = DATABASE_TIMEOUT;
  o["pool_size"] = DATABASE_POOL_SIZE;
  o["max_overflow"] = DATABASE_MAX_OVERFLOW;
  return o;
}

Json Settings::get_logging_config() const {
  Json o = Json::object();
  o["level"] = text_json(LOG_LEVEL);
  o["format"] = text_json(LOG_FORMAT);
  o["file_path"] = text_json(LOG_FILE_PATH);
  o["max_file_size"] = LOG_MAX_FILE_SIZE;
  o["backup_count"] = LOG_BACKUP_COUNT;
  o["enable_console"] = LOG_ENABLE_CONSOLE;
  o["enable_file"] = LOG_ENABLE_FILE;
  return o;
}

Json Settings::get_settings_summary() const {
  // Fields are picked by hand, so a new setting appears here only once it is added.
  Json o = Json::object();
  o["app_name"] = text_json(APP_NAME);
  o["app_version"] = APP_VERSION;
  o["environment"] = text_json(ENVIRONMENT);
  o["debug"] = yes_no_json(DEBUG);
  o["selenium_hub"] = text_json(SELENIUM_HUB_URL);
  o["api_base_url"] = text_json(API_BASE_URL);
  o["gemini_enabled"] = yes_no_json(GEMINI_ENABLED);
  o["cdn_enabled"] = CDN_ENABLED;
  o["rabbitmq_enabled"] = yes_no_json(RABBITMQ_ENABLED);
  o["default_browser"] = text_json(DEFAULT_BROWSER);
  o["max_concurrent_tests"] = MAX_CONCURRENT_TESTS;
  return o;
}

const Settings& get_settings() {
  // Once a record is installed, this load is the whole cost of a call.
  if (const Settings* p = registry().current.load()) return *p;
  static std::once_flag once;
  std::call_once(once, [] {
    // Tests again because load_environment_settings() may have installed a record meanwhile. If
    // the build throws, call_once stays unfinished and the next call tries again.
    if (!registry().current.load()) install(Settings::from_environment());
  });
  return *registry().current.load();
}

const Settings& settings() {
  get_settings();
  return *registry().first.load();
}

const Settings& load_environment_settings(const std::optional<std::string>& env) {
  // Must come before env::set: on a first load the snapshot would otherwise capture the new
  // ENVIRONMENT as the start-up value.
  startup_snapshot();
  if (env) env::set("ENVIRONMENT", *env);
  // The build finishes before install() runs, so a ValidationError leaves the current record in
  // place, though ENVIRONMENT stays changed.
  return install(Settings::from_environment());
}

bool validate_settings() {
  const Settings& s = get_settings();
  if (!s.is_production()) return true;
  const std::pair<const char*, const Text*> required[] = {
      {"JWT_SECRET_KEY", &s.JWT_SECRET_KEY}, {"API_BASE_URL", &s.API_BASE_URL}, {"SELENIUM_HUB_URL", &s.SELENIUM_HUB_URL}};
  for (const auto& [name, value] : required) {
    // The null test must come first, as the later ones dereference the optional. The exception
    // names only the first entry that fails, in table order.
    if (!*value || (*value)->empty() || **value == "your-secret-key-change-in-production" ||
        **value == "your-jwt-secret-key") {
      throw ConfigurationError(std::string("Production setting ") + name + " must be configured");
    }
  }
  return true;
}

}  // namespace korvane::config
