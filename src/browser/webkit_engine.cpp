/*
 * Locates the MiniBrowser executable and decides which extra environment variables WebKit starts
 * with. find_webkit_browser() takes the configured path or else tests a candidate list built from
 * the library folders. WebKitConditions::current() turns the process state into plain flags, and
 * webkit_environment() maps those flags to variables or to an exception. It reads nothing but the
 * flags, so its result can be checked with hand-set conditions.
 */
#include "browser/webkit_engine.hpp"

#include "common/env.hpp"
#include "platform/executable_lookup.hpp"
#include "platform/ownership.hpp"
#include "webdriver/errors.hpp"

#include <algorithm>
#include <system_error>

namespace korvane::browser {
namespace fs = std::filesystem;

namespace {

// Where distributions put MiniBrowser: beside the WebKitGTK library, under
// a folder named after its API version.
std::vector<fs::path> webkit_browser_candidates() {
  std::vector<fs::path> out;
  const auto versions_under = [&](const fs::path& base) {
    // With an error code, opening a missing or unreadable folder yields an end iterator instead of
    // throwing, so such a base simply adds no candidates.
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("webkit2gtk-") || name.starts_with("webkitgtk-")) found.push_back(entry.path() / "MiniBrowser");
    }
    // The newest API version first ("webkitgtk-6.0" before "webkit2gtk-4.1" before "-4.0").
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      // Compares the parent folder names, since the last component is MiniBrowser in every path
      // found.
      return a.parent_path().filename().string() > b.parent_path().filename().string();
    });
    out.insert(out.end(), found.begin(), found.end());
  };
  for (const char* root : {"/usr/lib", "/usr/libexec", "/usr/local/lib", "/usr/local/libexec"}) {
    std::error_code ec;
    // Debian's multiarch folders (/usr/lib/x86_64-linux-gnu/...) first.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find("-linux-") != std::string::npos && entry.is_directory(ec)) versions_under(entry.path());
    }
    // The version order holds within one folder only: a 4.1 under /usr/lib still comes before a
    // 6.0 under /usr/libexec, because the roots are appended in turn.
    versions_under(root);
  }
  return out;
}

}  // namespace

fs::path find_webkit_browser() {
  // An empty variable counts as unset. A path that is set but not executable ends the search with
  // an error, so a mistyped setting does not quietly start some other browser.
  if (const auto chosen = env::get("KORVANE_WEBKIT_BROWSER"); chosen && !chosen->empty()) {
    if (platform::is_executable_file(*chosen)) return *chosen;
    throw webdriver::DriverNotFoundException("KORVANE_WEBKIT_BROWSER names " + *chosen +
                                             ", which is not an executable file");
  }
  // The candidates are composed paths that may not exist; this test is what drops them.
  for (const auto& candidate : webkit_browser_candidates())
    if (platform::is_executable_file(candidate)) return candidate;
  throw webdriver::DriverNotFoundException(
      "MiniBrowser (the WebKit browser of the Safari platform) was not found: searched "
      "/usr/lib, /usr/libexec, /usr/local/lib and /usr/local/libexec (and their multiarch folders) for "
      "webkit2gtk-*/MiniBrowser and webkitgtk-*/MiniBrowser; install WebKitGTK (Debian: libwebkit2gtk-4.1-0) "
      "or set KORVANE_WEBKIT_BROWSER to its path");
}

WebKitConditions WebKitConditions::current() {
  WebKitConditions c;
  c.root = platform::process_is_elevated();
  c.no_sandbox_setting = env::get_or("KORVANE_WEBKIT_NO_SANDBOX", "") == "1";
  // Any non-empty value counts here, even "0", whereas the setting above must be exactly "1".
  c.sandbox_already_off = !env::get_or("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "").empty();
  c.display = !env::get_or("DISPLAY", "").empty() || !env::get_or("WAYLAND_DISPLAY", "").empty();
  return c;
}

std::vector<std::pair<std::string, std::string>> webkit_environment(const WebKitConditions& c) {
  if (!c.display)
    throw webdriver::SessionNotCreatedException(
        "WebKit's MiniBrowser has no headless mode and needs a display: neither DISPLAY nor WAYLAND_DISPLAY is "
        "set (on a server, start Xvfb and set DISPLAY)");
  std::vector<std::pair<std::string, std::string>> out = {{"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}};
  // Only root without an inherited switch needs a decision. An ordinary user gets just the two
  // base variables, even with KORVANE_WEBKIT_NO_SANDBOX=1, and an inherited switch is not added a
  // second time.
  if (c.root && !c.sandbox_already_off) {
    if (!c.no_sandbox_setting)
      throw webdriver::SessionNotCreatedException(
          "WebKit's sandbox cannot start as root, and the session would hang: run the agent as an ordinary user, "
          "or set KORVANE_WEBKIT_NO_SANDBOX=1 to run WebKit without its sandbox (pages then run unconfined)");
    out.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  }
  return out;
}

}  // namespace korvane::browser
