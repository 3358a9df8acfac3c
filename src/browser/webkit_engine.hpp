#pragma once
// The Safari platform off macOS: WebKit itself, through WebKitGTK's
// WebDriver (WebKitWebDriver) and its MiniBrowser. The driver is the
// system's (nothing is fetched); MiniBrowser has no headless mode, so it
// always runs visible and needs a display (Xvfb on a server).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvane::browser {

/// The program name of WebKitGTK's WebDriver.
inline constexpr const char* kWebKitDriverName = "WebKitWebDriver";

/// MiniBrowser: KORVANE_WEBKIT_BROWSER when set (it must be an executable),
/// else the first found in the usual library folders (Debian's multiarch
/// ones, /usr/lib, /usr/libexec, /usr/local). Throws
/// DriverNotFoundException naming what is missing and where it looked.
std::filesystem::path find_webkit_browser();

/// What the environment asks of WebKit's start, decided once per session.
struct WebKitConditions {
  /// The agent runs as root (POSIX effective user 0).
  bool root = false;
  /// KORVANE_WEBKIT_NO_SANDBOX is "1".
  bool no_sandbox_setting = false;
  /// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is already in the agent's
  /// own environment (the user's own choice, passed on as it is).
  bool sandbox_already_off = false;
  /// DISPLAY or WAYLAND_DISPLAY is set.
  bool display = false;

  static WebKitConditions current();
};

/// The variables the driver and its browser get on top of the agent's
/// environment: NO_AT_BRIDGE=1 and GTK_A11Y=none always (without a desktop
/// bus the session otherwise hangs at creation), and
/// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 only for root with
/// KORVANE_WEBKIT_NO_SANDBOX=1 (as root the sandbox cannot start and the
/// session hangs). Throws SessionNotCreatedException, before anything is
/// started, for the conditions under which the session could only hang or
/// fail: no display, or root without either sandbox switch.
std::vector<std::pair<std::string, std::string>> webkit_environment(const WebKitConditions& conditions);

}  // namespace korvane::browser
