/*
 * Builds the JSON body of a new-session request from the browser options. The browser picks the
 * name and the vendor key, the typed options fill the standard members and the vendor object, and
 * the free-form members are merged in last, so they win over typed ones. Options the chosen
 * browser cannot take raise an exception before a payload exists.
 */
#include "webdriver/capabilities.hpp"

#include "webdriver/errors.hpp"

namespace korvane::webdriver {

std::string browser_name(Browser browser) {
  switch (browser) {
    case Browser::Chrome:
      return "chrome";
    case Browser::Edge:
      return "MicrosoftEdge";
    case Browser::Firefox:
      return "firefox";
    case Browser::Safari:
      return "safari";
    case Browser::WebKitGTK:
      return "MiniBrowser";
  }
  // Reached just for a value outside the enum, where running off the end would be undefined.
  return "chrome";
}

std::string vendor_options_key(Browser browser) {
  switch (browser) {
    case Browser::Chrome:
      return "goog:chromeOptions";
    case Browser::Edge:
      return "ms:edgeOptions";
    case Browser::Firefox:
      return "moz:firefoxOptions";
    case Browser::Safari:
      return "";
    case Browser::WebKitGTK:
      return "webkitgtk:browserOptions";
  }
  return "";
}

Json to_capabilities(const BrowserOptions& o) {
  Json caps = Json::object();
  caps["browserName"] = browser_name(o.browser);
  if (!o.page_load_strategy.empty()) caps["pageLoadStrategy"] = o.page_load_strategy;
  // The optional keeps an explicit false apart from unset: false is sent, unset leaves the member
  // out.
  if (o.accept_insecure_certs) caps["acceptInsecureCerts"] = *o.accept_insecure_certs;
  if (!o.unhandled_prompt_behavior.empty()) caps["unhandledPromptBehavior"] = o.unhandled_prompt_behavior;

  const std::string key = vendor_options_key(o.browser);
  if (key.empty()) {
    // Safari's driver takes no browser arguments; silently dropping them would
    // hide a configuration mistake.
    if (!o.arguments.empty() || !o.binary.empty() || !o.prefs.empty() || !o.exclude_switches.empty() ||
        !o.vendor_options.empty())
      throw InvalidArgumentException("Safari takes no browser arguments, binary, prefs or vendor options");
  } else {
    if (o.browser == Browser::WebKitGTK && (!o.prefs.empty() || !o.exclude_switches.empty()))
      throw InvalidArgumentException("WebKitGTK takes no prefs or excludeSwitches");
    Json vendor = Json::object();
    if (!o.arguments.empty()) vendor["args"] = o.arguments;
    if (!o.binary.empty()) vendor["binary"] = o.binary;
    if (!o.prefs.empty()) vendor["prefs"] = o.prefs;
    if (!o.exclude_switches.empty()) {
      if (o.browser == Browser::Firefox) throw InvalidArgumentException("Firefox has no excludeSwitches");
      vendor["excludeSwitches"] = o.exclude_switches;
    }
    // Replaces whole members: an "args" here discards the list built from arguments instead of
    // extending it.
    for (const auto& [name, value] : o.vendor_options.items()) vendor[name] = value;
    // Set even when the object is empty, so the vendor key is present for the browsers that have
    // one.
    caps[key] = std::move(vendor);
  }
  // An extra capability under the vendor key replaces that entire object.
  for (const auto& [name, value] : o.extra_capabilities.items()) caps[name] = value;
  return caps;
}

Json new_session_payload(const BrowserOptions& options) {
  Json payload;
  payload["capabilities"]["alwaysMatch"] = to_capabilities(options);
  // One empty alternative adds no demands, so alwaysMatch alone decides the match.
  payload["capabilities"]["firstMatch"] = Json::array({Json::object()});
  return payload;
}

}  // namespace korvane::webdriver
