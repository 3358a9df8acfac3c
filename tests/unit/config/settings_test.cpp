#include "config/production_settings.hpp"
#include "config/settings.hpp"

#include "common/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace config = korvane::config;
namespace env = korvane::env;
using config::Settings;

namespace {

// Every test starts from an environment without any setting and in an empty
// working directory (for ".env"). APP_NAME is set only while the
// configuration is first loaded, to see the start-up value outlive it.
class CleanEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (auto name : Settings::field_names()) env::unset(std::string(name).c_str());
    env::set("APP_NAME", "Agent at start-up");
    config::startup_value("APP_NAME");  // the configuration is loaded now
    env::unset("APP_NAME");
  }
};
const auto* const clean_environment = ::testing::AddGlobalTestEnvironment(new CleanEnvironment);

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto name : Settings::field_names()) env::unset(std::string(name).c_str());
    for (const auto& [name, value] : config::ProductionSettings::defaults()) env::unset(name.c_str());
    dir_ = std::filesystem::temp_directory_path() / ("korvane-settings-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  void write_dotenv(const std::string& text) { std::ofstream(dir_ / ".env") << text; }

  std::filesystem::path dir_, old_cwd_;
};

struct ConversionCase {
  const char* field;
  const char* text;
  bool ok;
  std::function<void(const Settings&)> check = {};
};

TEST_F(SettingsTest, ConversionsAndChecksFromEnvironmentText) {
  const std::vector<ConversionCase> cases = {
      {"API_TIMEOUT", " 42 ", true, [](const Settings& s) { EXPECT_EQ(s.API_TIMEOUT, 42); }},
      {"API_TIMEOUT", "-3", true, [](const Settings& s) { EXPECT_EQ(s.API_TIMEOUT, -3); }},
      {"API_TIMEOUT", "4.5", false},
      {"API_TIMEOUT", "", false},
      {"API_TIMEOUT", "12abc", false},
      {"RABBITMQ_PORT", "5673", true, [](const Settings& s) { EXPECT_EQ(s.RABBITMQ_PORT, 5673); }},
      {"GEMINI_TEMPERATURE", "0.7", true, [](const Settings& s) { EXPECT_DOUBLE_EQ(s.GEMINI_TEMPERATURE, 0.7); }},
      {"GEMINI_TEMPERATURE", "2", true, [](const Settings& s) { EXPECT_DOUBLE_EQ(s.GEMINI_TEMPERATURE, 2.0); }},
      {"GEMINI_TEMPERATURE", "nan", false},
      {"GEMINI_TEMPERATURE", "warm", false},
      {"SELENIUM_HEADLESS", "TRUE", true, [](const Settings& s) { EXPECT_EQ(s.SELENIUM_HEADLESS, true); }},
      {"SELENIUM_HEADLESS", "on", true, [](const Settings& s) { EXPECT_EQ(s.SELENIUM_HEADLESS, true); }},
      {"SELENIUM_HEADLESS", "Off", true, [](const Settings& s) { EXPECT_EQ(s.SELENIUM_HEADLESS, false); }},
      {"SELENIUM_HEADLESS", "n", true, [](const Settings& s) { EXPECT_EQ(s.SELENIUM_HEADLESS, false); }},
      {"SELENIUM_HEADLESS", "maybe", false},
      {"CDN_ENABLED", "0", true, [](const Settings& s) { EXPECT_FALSE(s.CDN_ENABLED); }},
      {"APP_NAME", "  spaced  ", true, [](const Settings& s) { EXPECT_EQ(s.APP_NAME, "  spaced  "); }},
      {"API_BASE_URL", "", true, [](const Settings& s) { EXPECT_EQ(s.API_BASE_URL, ""); }},
      {"ENVIRONMENT", "staging", true, [](const Settings& s) { EXPECT_EQ(s.ENVIRONMENT, "staging"); }},
      {"ENVIRONMENT", "Production", false},
      {"LOG_LEVEL", "debug", true, [](const Settings& s) { EXPECT_EQ(s.LOG_LEVEL, "DEBUG"); }},
      {"LOG_LEVEL", "verbose", false},
      {"KORVANE_LINK_IDLE_SECONDS", "0.5", true,
       [](const Settings& s) { EXPECT_DOUBLE_EQ(s.KORVANE_LINK_IDLE_SECONDS, 0.5); }},
      {"KORVANE_LINK_IDLE_SECONDS", "-1", false},
      {"KORVANE_SCREENSHOT_RETENTION_DAYS", "0", true,
       [](const Settings& s) { EXPECT_EQ(s.KORVANE_SCREENSHOT_RETENTION_DAYS, 0); }},
      {"KORVANE_SCREENSHOT_RETENTION_DAYS", "-7", false},
      {"CORS_ORIGINS", "*", true,
       [](const Settings& s) { EXPECT_EQ(s.CORS_ORIGINS, std::vector<std::string>{"*"}); }},
      {"CORS_ORIGINS", "x, y", true,
       [](const Settings& s) { EXPECT_EQ(s.CORS_ORIGINS, (std::vector<std::string>{"x", "y"})); }},
      {"CORS_ORIGINS", "", true, [](const Settings& s) { EXPECT_EQ(s.CORS_ORIGINS, std::vector<std::string>{""}); }},
      {"CORS_ORIGINS", R"(["https://a.test", "https://b.test,c"])", true,
       [](const Settings& s) {
         EXPECT_EQ(s.CORS_ORIGINS, (std::vector<std::string>{"https://a.test", "https://b.test,c"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.text);
    if (c.ok) {
      const Settings s = Settings::build({{c.field, c.text}});
      c.check(s);
    } else {
      try {
        Settings::build({{c.field, c.text}});
        ADD_FAILURE() << "accepted";
      } catch (const config::ValidationError& e) {
        ASSERT_EQ(e.errors().size(), 1u);
        EXPECT_EQ(e.errors()[0].field, c.field);
      }
    }
  }
}

TEST_F(SettingsTest, OneErrorNamesEveryFailingFieldWithItsMessage) {
  try {
    Settings::build({{"ENVIRONMENT", "Production"}, {"LOG_LEVEL", "loud"}, {"DEBUG", "maybe"}, {"NOT_A_FIELD", "1"}});
    FAIL() << "accepted";
  } catch (const config::ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 4u);
    const std::string text = e.what();
    EXPECT_NE(text.find("4 validation errors for Settings"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment must be one of: ['development', 'testing', 'staging', 'production']"),
              std::string::npos);
    EXPECT_NE(text.find("Log level must be one of: ['DEBUG', 'INFO', 'WARNING', 'ERROR', 'CRITICAL']"),
              std::string::npos);
    for (const char* name : {"ENVIRONMENT", "DEBUG", "LOG_LEVEL", "NOT_A_FIELD"}) {
      EXPECT_NE(text.find(std::string("\n") + name + "\n"), std::string::npos) << name;
    }
  }
}

TEST_F(SettingsTest, AssignmentConvertsAndChecksAgain) {
  Settings s;
  s.assign("SELENIUM_WINDOW_WIDTH", "1280");
  EXPECT_EQ(s.SELENIUM_WINDOW_WIDTH, 1280);
  EXPECT_THROW(s.assign("SELENIUM_WINDOW_WIDTH", "wide"), config::ValidationError);
  EXPECT_EQ(s.SELENIUM_WINDOW_WIDTH, 1280);
  EXPECT_THROW(s.assign("ENVIRONMENT", "prod"), config::ValidationError);
  s.assign("ENVIRONMENT", std::nullopt);
  EXPECT_FALSE(s.ENVIRONMENT);
  EXPECT_THROW(s.assign("API_TIMEOUT", std::nullopt), config::ValidationError);
  EXPECT_THROW(s.assign("api_base_url", "x"), config::ValidationError);
}

TEST_F(SettingsTest, EmptyEnvironmentLeavesStartupFieldsUnset) {
  const Settings s = Settings::from_environment();
  EXPECT_FALSE(s.API_BASE_URL);
  EXPECT_FALSE(s.ENVIRONMENT);
  EXPECT_FALSE(s.DEBUG);
  EXPECT_FALSE(s.GEMINI_API_KEY);
  EXPECT_FALSE(s.CORS_ORIGINS);
  EXPECT_EQ(s.APP_VERSION, "1.0.0");
  EXPECT_EQ(s.CDN_MAX_FILE_SIZE, 10485760);
  EXPECT_FALSE(s.is_production() || s.is_development() || s.is_testing());
  EXPECT_EQ(s.get_cors_origins(), std::vector<std::string>{"*"});
  EXPECT_TRUE(s.get_database_config().is_null());
  // A variable that was set when the configuration was loaded keeps that value.
  EXPECT_EQ(s.APP_NAME, "Agent at start-up");
}

TEST_F(SettingsTest, EnvironmentWinsOverDotenvWhichWinsOverDefaults) {
  write_dotenv("API_BASE_URL=http://from-dotenv\nSELENIUM_IMPLICIT_WAIT=7\nDEBUG=yes\napi_timeout=99\nUNRELATED=1\n");
  env::set("API_BASE_URL", "http://from-env");
  const Settings s = Settings::from_environment();
  EXPECT_EQ(s.API_BASE_URL, "http://from-env");
  EXPECT_EQ(s.SELENIUM_IMPLICIT_WAIT, 7);
  EXPECT_EQ(s.DEBUG, true);
  EXPECT_EQ(s.API_TIMEOUT, 30) << "names are case-sensitive";

  env::set("SELENIUM_IMPLICIT_WAIT", "");  // defined, even empty, wins: and fails its type
  EXPECT_THROW(Settings::from_environment(), config::ValidationError);
}

TEST_F(SettingsTest, ProductionDefaultsFillOnlyWhatTheEnvironmentLacks) {
  env::set("API_BASE_URL", "http://127.0.0.1:9");
  env::set("LOG_LEVEL", "");
  EXPECT_TRUE(config::ProductionSettings::apply_settings());
  EXPECT_EQ(env::get("API_BASE_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(env::get("LOG_LEVEL"), "");
  EXPECT_EQ(env::get("ENVIRONMENT"), "production");
  EXPECT_EQ(env::get("KORVANE_AGENT_MODE"), "true");
  // No secret is built in.
  for (const char* secret : {"JWT_SECRET_KEY", "RABBITMQ_USERNAME", "RABBITMQ_PASSWORD", "GEMINI_API_KEY"}) {
    EXPECT_FALSE(env::get(secret)) << secret;
  }
  EXPECT_EQ(config::ProductionSettings::defaults().size(), 34u);
  EXPECT_TRUE(env::get("CDN_BASE_URL")->starts_with("http://"));
  EXPECT_TRUE(env::get("CDN_BASE_URL")->ends_with("/cdn/file"));
  env::unset("LOG_LEVEL");
  const Settings s = Settings::from_environment();
  EXPECT_TRUE(s.is_production());
  EXPECT_EQ(s.SELENIUM_HEADLESS, false);
  EXPECT_EQ(s.CORS_ORIGINS, std::vector<std::string>{"*"});
}

TEST_F(SettingsTest, ChromeOptionsByEnvironmentAndHeadless) {
  const auto plain = Settings::build({}).get_chrome_options();
  EXPECT_EQ(plain, (std::vector<std::string>{"--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                                             "--disable-web-security", "--allow-running-insecure-content",
                                             "--window-size=1920,1080"}));
  const auto prod = Settings::build({{"ENVIRONMENT", "production"}, {"SELENIUM_HEADLESS", "true"},
                                     {"SELENIUM_WINDOW_WIDTH", "800"}})
                        .get_chrome_options();
  ASSERT_EQ(prod.size(), 11u);
  EXPECT_EQ(prod[5], "--window-size=800,1080");
  EXPECT_EQ(prod[6], "--headless");
  EXPECT_EQ(prod[7], "--disable-extensions");
  EXPECT_EQ(prod[10], "--disable-javascript");

  const auto firefox = Settings::build({{"ENVIRONMENT", "production"}}).get_firefox_options();
  EXPECT_EQ(firefox.dump(), R"({"headless":null,"window_size":[1920,1080],"disable_extensions":true,"disable_plugins":true})");
}

TEST_F(SettingsTest, DerivedMaps) {
  const Settings s = Settings::build({{"DATABASE_URL", "sqlite:///x.db"}, {"ENVIRONMENT", "development"},
                                      {"CORS_ORIGINS", "a,b"}, {"RABBITMQ_PASSWORD", "hunter2-secret"},
                                      {"GEMINI_API_KEY", "model-secret"}, {"JWT_SECRET_KEY", "token-secret"}});
  EXPECT_EQ(s.get_database_config().dump(), R"({"url":"sqlite:///x.db","timeout":30,"pool_size":5,"max_overflow":10})");
  EXPECT_EQ(s.get_cors_origins(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.get_selenium_options()["window_size"].dump(), R"({"width":1920,"height":1080})");
  EXPECT_EQ(s.get_logging_config()["max_file_size"], 10485760);

  const auto summary = s.get_settings_summary();
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "app_version", "environment", "debug", "selenium_hub",
                                            "api_base_url", "gemini_enabled", "cdn_enabled", "rabbitmq_enabled",
                                            "default_browser", "max_concurrent_tests"}));
  const std::string text = summary.dump();
  for (const char* secret : {"hunter2-secret", "model-secret", "token-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

TEST_F(SettingsTest, SharedRecordRebuildAndProductionCheck) {
  env::set("ENVIRONMENT", "production");
  env::set("JWT_SECRET_KEY", "a-real-secret");
  env::set("API_BASE_URL", "https://app.test");
  env::set("SELENIUM_HUB_URL", "your-jwt-secret-key");
  const Settings& first = config::get_settings();
  EXPECT_EQ(&first, &config::get_settings());
  EXPECT_EQ(&first, &config::settings());
  try {
    config::validate_settings();
    FAIL() << "placeholder accepted";
  } catch (const config::ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Production setting SELENIUM_HUB_URL must be configured");
  }

  const Settings& rebuilt = config::load_environment_settings("testing");
  EXPECT_EQ(env::get("ENVIRONMENT"), "testing");
  EXPECT_TRUE(rebuilt.is_testing());
  EXPECT_EQ(&rebuilt, &config::get_settings());
  EXPECT_TRUE(config::settings().is_production()) << "the first instance stays as it was";
  EXPECT_TRUE(first.is_production());
  EXPECT_TRUE(config::validate_settings()) << "outside production nothing is checked";
}

TEST(WebsocketUrl, DerivedFromTheApiBaseUrl) {
  EXPECT_EQ(config::websocket_url_for("https://api.test"), "wss://api.test/ws-message/websocket");
  EXPECT_EQ(config::websocket_url_for("http://api.test:8080"), "ws://api.test:8080/ws-message/websocket");
  EXPECT_EQ(config::websocket_url_for("api.test"), "wss://api.test/ws-message/websocket");
  EXPECT_TRUE(config::ProductionSettings::get_websocket_url().starts_with("wss://"));
  EXPECT_TRUE(config::ProductionSettings::get_api_base_url().starts_with("https://"));
}

}  // namespace
