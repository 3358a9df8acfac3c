#pragma once
// The production defaults of the packaged agent. They are written into the
// process environment before the shared Settings record is built, each only
// where the environment does not define the variable yet, so a deployment can
// override any of them. Secrets have no built-in value here: the token-signing
// secret, the broker account and the model key come from the deployment's own
// environment (or its ".env").

#include <string>
#include <utility>
#include <vector>

namespace korvane::config {

class ProductionSettings {
 public:
  /// The table in its order: variable and the text written into the environment.
  static const std::vector<std::pair<std::string, std::string>>& defaults();
  /// Writes every default the environment does not define yet; returns true.
  static bool apply_settings();
  /// The backend's public API base URL (https, the deployment's API host).
  static std::string get_api_base_url();
  /// The link URL derived from get_api_base_url().
  static std::string get_websocket_url();
};

/// "https://x" -> "wss://x/ws-message/websocket", "http://x" -> "ws://x/...",
/// anything else -> "wss://" + value + "/ws-message/websocket".
std::string websocket_url_for(const std::string& api_base_url);

}  // namespace korvane::config
