#pragma once
// The provisioning decisions as data: which browser a platform name gives in
// each mode, and the options (arguments in order, headless or not) and mode
// line of each kind of session. KorvaneHelper turns a plan into a session.

#include "webdriver/capabilities.hpp"

#include <optional>
#include <string>

namespace korvane::browser {

enum class SessionKind { LocalChrome, LocalEdge, LocalFirefox, LocalSafari, RemoteChrome };

struct BrowserChoice {
  SessionKind kind = SessionKind::LocalChrome;
  /// The line to log for this choice, when there is one.
  std::optional<std::string> log_line;
  bool log_as_warning = false;
};

/// Picks the session for a platform name (matched lower-cased). In agent mode
/// every platform gives a local Chrome. `hub_url` only fills the remote line.
BrowserChoice choose_session(const std::string& platform, bool agent_mode, const std::string& hub_url);

struct BrowserPlan {
  webdriver::BrowserOptions options;
  bool headless = false;
  std::string mode_line;  // logged right after deciding on headless
};

/// Options and mode line of a session kind. Headless only in backend mode
/// (never for Safari); the macOS-only Chrome arguments when `macos`. Safari
/// is Safari on macOS and WebKitGTK's MiniBrowser ("--automation", binary
/// left to the caller) elsewhere.
BrowserPlan plan_session(SessionKind kind, bool agent_mode, bool macos);

/// Whether sessions may take the DevTools routes where the browser offers
/// them (page screenshots today). On unless KORVANE_FAST_PATH says "0",
/// "false", "no" or "off" (any case): the W3C commands alone then.
bool fast_path_enabled();

}  // namespace korvane::browser
