/*
 * Turns a requested platform name into a browser session plan, in two steps that share no state.
 * choose_session maps the name and run mode to a session kind, plus an optional message;
 * plan_session then builds the driver options, the mode line and the headless flag for a kind.
 * Both work only from their arguments and start no browser. The fast path switch is separate and
 * reads the environment on each call.
 */
#include "browser/browser_plan.hpp"

#include "common/env.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::browser {
namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes of non-ASCII text can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const char* kHeadless = "--headless";

}  // namespace

BrowserChoice choose_session(const std::string& platform, bool agent_mode, const std::string& hub_url) {
  // Tested before the name is looked at, so in agent mode even "firefox" yields local Chrome.
  if (agent_mode)
    return {SessionKind::LocalChrome,
            "🖥️ Agent mode: Platform '" + platform + "' requested, but using local Chrome driver", false};
  const std::string p = lower(platform);
  if (p == "chrome") return {SessionKind::LocalChrome, std::nullopt, false};
  if (p == "edge") return {SessionKind::LocalEdge, std::nullopt, false};
  if (p == "safari") return {SessionKind::LocalSafari, std::nullopt, false};
  if (p == "firefox") return {SessionKind::LocalFirefox, std::nullopt, false};
  if (p == "remote" || p == "windows" || p == "linux" || p == "mac")
    return {SessionKind::RemoteChrome,
            "🤖 Backend mode: Platform '" + platform + "' detected, using remote hub URL: " + hub_url, false};
  // The only result whose last field is true. An unmatched name such as "Opera" lands here and
  // appears in the message as "opera", whereas the remote message keeps the caller's spelling.
  return {SessionKind::LocalChrome, "Unknown platform " + p + ", defaulting to Chrome", true};
}

BrowserPlan plan_session(SessionKind kind, bool agent_mode, bool macos) {
  BrowserPlan plan;
  const bool headless = !agent_mode;
  // An alias of plan.options, so each case must assign its browser's options first; assigning
  // after add_argument would discard the arguments.
  auto& o = plan.options;
  auto lines = [&](const char* name) {
    plan.mode_line = headless ? std::string("🤖 Backend mode: Running ") + name + " in HEADLESS mode"
                              : std::string("🖥️ Agent mode: Running ") + name + " in VISIBLE mode";
  };
  switch (kind) {
    case SessionKind::LocalChrome:
      o = webdriver::BrowserOptions::chrome();
      o.add_argument("--start-maximized");
      if (headless) o.add_argument(kHeadless);
      o.add_argument("--no-sandbox").add_argument("--disable-dev-shm-usage");
      if (macos) o.add_argument("--disable-web-security").add_argument("--allow-running-insecure-content");
      lines("Chrome");
      break;
    case SessionKind::LocalEdge:
      o = webdriver::BrowserOptions::edge();
      o.add_argument("--start-maximized");
      if (headless) o.add_argument(kHeadless);
      o.add_argument("--no-sandbox");
      lines("Edge");
      break;
    case SessionKind::LocalFirefox:
      o = webdriver::BrowserOptions::firefox();
      if (headless) o.add_argument(kHeadless);
      lines("Firefox");
      break;
    case SessionKind::RemoteChrome:
      o = webdriver::BrowserOptions::chrome();
      if (headless) o.add_argument(kHeadless);
      for (const char* a : {"--no-sandbox", "--start-maximized", "--disable-dev-shm-usage", "--ignore-certificate-errors",
                            "--disable-web-security"})
        o.add_argument(a);
      lines("Remote Chrome");
      break;
    case SessionKind::LocalSafari:
      // Safari's own driver on macOS; elsewhere WebKit itself, through
      // WebKitGTK's driver and MiniBrowser (whose path the helper fills in).
      if (macos) {
        o = webdriver::BrowserOptions::safari();
      } else {
        o = webdriver::BrowserOptions::webkitgtk();
        o.add_argument("--automation");
      }
      plan.mode_line = agent_mode ? "🖥️ Agent mode: Running Safari in VISIBLE mode"
                                  : "🤖 Backend mode: Running Safari in VISIBLE mode (Safari doesn't support headless)";
      // Safari stays visible in backend mode too, so this case returns early; falling through to
      // the shared ending would set the flag to true there.
      plan.headless = false;
      return plan;
  }
  plan.headless = headless;
  return plan;
}

// On unless the variable is "0", "false", "no" or "off" in any letter case; the match is exact, so
// "disabled" leaves it on.
bool fast_path_enabled() {
  std::string value = env::get_or("KORVANE_FAST_PATH", "");
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value != "0" && value != "false" && value != "no" && value != "off";
}

}  // namespace korvane::browser
