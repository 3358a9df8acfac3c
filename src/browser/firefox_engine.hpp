#pragma once
// The Firefox platform: the installed Firefox, driven over WebDriver BiDi by
// the driver inside the agent, with no driver program. geckodriver (found or
// fetched by the driver manager) serves only where that driver cannot:
// when KORVANE_GECKODRIVER names one, or for a Firefox older than
// kBidiFirefoxMinimum.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "webdriver/capabilities.hpp"
#include "webdriver/drivers/driver_manager.hpp"

namespace korvane::webdriver {
class WebDriver;
}

namespace korvane::browser {

/// The oldest Firefox the in-process driver serves: 128, the ESR whose
/// WebDriver BiDi has every command it needs (locating nodes, file inputs,
/// cookies in storage, prompts). Older ones go through geckodriver.
inline constexpr int kBidiFirefoxMinimum = 128;

/// Firefox: KORVANE_FIREFOX_BINARY when set (it must be an executable), else
/// the first of the usual places (the PATH names firefox and firefox-esr;
/// Firefox.app on macOS; Mozilla Firefox under Program Files on Windows).
/// Throws DriverNotFoundException naming what was looked for, where, and
/// the setting to use.
std::filesystem::path find_firefox(const std::optional<std::string>& search_path = {});

enum class FirefoxRoute {
  /// The driver inside the agent, over WebDriver BiDi.
  bidi,
  /// geckodriver, as the driver manager resolves it.
  geckodriver,
};

struct FirefoxChoice {
  FirefoxRoute route = FirefoxRoute::bidi;
  /// The Firefox to start (empty on the geckodriver route: the manager finds it).
  std::filesystem::path browser;
  /// Why geckodriver is used; empty on the BiDi route.
  std::string reason;
};

/// The route for a local Firefox session, from the settings as they are now.
/// `version` reads a browser's version (the driver manager's, remembered per
/// file); a Firefox that does not tell its version is taken as new enough.
FirefoxChoice choose_firefox_route(
    const std::optional<std::string>& search_path = {},
    webdriver::Version (*version)(const std::filesystem::path&) = &webdriver::browser_version);

/// A local Firefox session with no driver program: the plan's options
/// (arguments such as --headless, prefs, binary) on `browser`, a fresh
/// private profile, removed with the session.
std::shared_ptr<webdriver::WebDriver> start_firefox_bidi(const webdriver::BrowserOptions& options,
                                                         const std::filesystem::path& browser);

}  // namespace korvane::browser
