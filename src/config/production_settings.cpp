#include "config/production_settings.hpp"

#include "common/env.hpp"

namespace korvane::config {

// The deployment's hosts are fixed when the agent is built (CMake cache
// variables KORVANE_APP_HOST, KORVANE_API_HOST, KORVANE_CDN_HOST).
#ifndef KORVANE_APP_HOST
#error "KORVANE_APP_HOST must be defined by the build"
#endif

const std::vector<std::pair<std::string, std::string>>& ProductionSettings::defaults() {
  // The token-signing secret, the broker account and the model key are not in
  // this table on purpose: they exist only where the deployment's environment
  // defines them, so no build carries a secret.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"ENVIRONMENT", "production"},
      {"DEBUG", "false"},
      {"APP_NAME", "Korvane Desktop Agent"},
      {"KORVANE_AGENT_MODE", "true"},
      {"JWT_ALGORITHM", "HS512"},
      {"JWT_EXPIRE_MINUTES", "30"},
      {"CORS_ORIGINS", "*"},
      {"CDN_BASE_URL", std::string("http://") + KORVANE_CDN_HOST + "/cdn/file"},
      {"API_BASE_URL", std::string("https://") + KORVANE_APP_HOST},
      {"RABBITMQ_HOST", "localhost"},
      {"RABBITMQ_PORT", "5672"},
      {"RABBITMQ_VHOST", "/"},
      {"RABBITMQ_QUEUE_NAME", "test_status"},
      {"RABBITMQ_ENABLED", "true"},
      {"RABBITMQ_EXCHANGE", "korvane"},
      {"RABBITMQ_ROUTING_KEY", "test.status"},
      {"GEMINI_ENABLED", "true"},
      {"GEMINI_MODEL_NAME", "gemini-2.0-flash-exp"},
      {"LOG_LEVEL", "INFO"},
      {"LOG_ENABLE_CONSOLE", "true"},
      {"LOG_ENABLE_FILE", "true"},
      {"LOG_FORMAT", "%(asctime)s - %(name)s - %(levelname)s - %(message)s"},
      {"LOG_FILE_PATH", "./logs/korvane.log"},
      {"SELENIUM_HUB_URL", "http://localhost:4444/wd/hub"},
      {"SELENIUM_HEADLESS", "false"},
      {"DEFAULT_BROWSER", "chrome"},
      {"BROWSER_DOWNLOAD_PATH", "./downloads"},
      {"BROWSER_SCREENSHOT_PATH", "./screenshots"},
      {"SELENIUM_IMPLICIT_WAIT", "10"},
      {"SELENIUM_EXPLICIT_WAIT", "30"},
      {"SELENIUM_PAGE_LOAD_TIMEOUT", "60"},
      {"SELENIUM_SCRIPT_TIMEOUT", "30"},
      {"SELENIUM_WINDOW_WIDTH", "1920"},
      {"SELENIUM_WINDOW_HEIGHT", "1080"},
  };
  return table;
}

bool ProductionSettings::apply_settings() {
  for (const auto& [name, value] : defaults()) {
    // A variable the environment defines, even as an empty string, stays.
    env::set(name.c_str(), value, /*overwrite=*/false);
  }
  return true;
}

std::string ProductionSettings::get_api_base_url() { return std::string("https://") + KORVANE_API_HOST; }

std::string ProductionSettings::get_websocket_url() { return websocket_url_for(get_api_base_url()); }

std::string websocket_url_for(const std::string& api_base_url) {
  constexpr std::string_view kPath = "/ws-message/websocket";
  if (api_base_url.starts_with("https://")) return "wss://" + api_base_url.substr(8) + std::string(kPath);
  if (api_base_url.starts_with("http://")) return "ws://" + api_base_url.substr(7) + std::string(kPath);
  return "wss://" + api_base_url + std::string(kPath);
}

}  // namespace korvane::config
