#pragma once
// Browser options and the capabilities JSON of a new-session request.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::webdriver {

using Json = nlohmann::ordered_json;

/// WebKitGTK is WebKit's own Linux port (WebKitWebDriver and a WebKitGTK
/// browser such as MiniBrowser), the Safari engine where Safari is not.
enum class Browser { Chrome, Edge, Firefox, Safari, WebKitGTK };

struct BrowserOptions {
  Browser browser = Browser::Chrome;
  /// Browser command-line arguments, in order.
  std::vector<std::string> arguments;
  /// Browser executable; empty lets the driver find it.
  std::string binary;
  /// Browser preferences (Chrome/Edge "prefs", Firefox "prefs").
  Json prefs = Json::object();
  /// Chromium switches the driver must not add ("enable-automation", ...).
  std::vector<std::string> exclude_switches;
  /// Any further vendor option members, merged into the vendor object last.
  Json vendor_options = Json::object();
  /// W3C capabilities: "normal", "eager" or "none"; empty leaves the default.
  std::string page_load_strategy;
  std::optional<bool> accept_insecure_certs;
  /// "dismiss", "accept", "ignore", ...; empty leaves the default.
  std::string unhandled_prompt_behavior;
  /// Further top-level capabilities merged in last (e.g. "platformName").
  Json extra_capabilities = Json::object();

  static BrowserOptions chrome() { return {}; }
  static BrowserOptions edge() { return with(Browser::Edge); }
  static BrowserOptions firefox() { return with(Browser::Firefox); }
  static BrowserOptions safari() { return with(Browser::Safari); }
  /// browserName "MiniBrowser"; `binary` and `arguments` go to webkitgtk:browserOptions.
  static BrowserOptions webkitgtk() { return with(Browser::WebKitGTK); }

  BrowserOptions& add_argument(std::string argument) {
    arguments.push_back(std::move(argument));
    return *this;
  }

 private:
  static BrowserOptions with(Browser b) {
    BrowserOptions o;
    o.browser = b;
    return o;
  }
};

/// "chrome", "MicrosoftEdge", "firefox", "safari", "MiniBrowser".
std::string browser_name(Browser browser);
/// "goog:chromeOptions", "ms:edgeOptions", "moz:firefoxOptions",
/// "webkitgtk:browserOptions"; empty for Safari.
std::string vendor_options_key(Browser browser);

/// The alwaysMatch capabilities. Throws InvalidArgumentException for options a
/// browser cannot take (Safari has no command-line arguments, binary or prefs;
/// WebKitGTK no prefs or excludeSwitches).
Json to_capabilities(const BrowserOptions& options);

/// {"capabilities": {"alwaysMatch": ..., "firstMatch": [{}]}}
Json new_session_payload(const BrowserOptions& options);

}  // namespace korvane::webdriver
