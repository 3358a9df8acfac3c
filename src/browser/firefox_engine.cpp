/*
 * Decides how a local Firefox session is driven and starts the one that needs no driver program.
 * The caller first asks for a route, which yields either a Firefox path or the reason for using
 * geckodriver. On the BiDi route that path goes to the start function, which turns the plan's
 * options into Firefox settings, launches the program and connects to its WebSocket. Settings are
 * read from the environment on each call, and nothing is kept here between calls.
 */
#include "browser/firefox_engine.hpp"

#include <chrono>
#include <sstream>
#include <string_view>

#include "common/env.hpp"
#include "platform/executable_lookup.hpp"
#include "webdriver/bidi/bidi_remote_end.hpp"
#include "webdriver/bidi/firefox_program.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/web_driver.hpp"

namespace korvane::browser {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBinarySetting = "KORVANE_FIREFOX_BINARY";
constexpr const char* kDriverSetting = "KORVANE_GECKODRIVER";

bool is_headless_argument(const std::string& a) { return a == "--headless" || a == "-headless"; }

// "--window-size=W,H" as Chromium takes it: Firefox takes the size as an
// argument of its own, which the program sets.
bool window_size(const std::string& a, int& width, int& height) {
  // Width and height are written only on full success: "--window-size=1280,720" gives 1280 and
  // 720, while "1280x720" or a zero size returns false and leaves both untouched.
  constexpr std::string_view flag = "--window-size=";
  if (!a.starts_with(flag)) return false;
  int w = 0, h = 0;
  char comma = 0;
  std::istringstream in(a.substr(flag.size()));
  if (!(in >> w >> comma >> h) || comma != ',' || w <= 0 || h <= 0) return false;
  width = w;
  height = h;
  return true;
}

}  // namespace

fs::path find_firefox(const std::optional<std::string>& search_path) {
  if (const auto chosen = env::get(kBinarySetting); chosen && !chosen->empty()) {
    // A configured path that fails this test throws instead of falling back to the search, so a
    // mistyped setting cannot silently start another Firefox.
    if (platform::is_executable_file(*chosen)) return *chosen;
    throw webdriver::DriverNotFoundException(std::string(kBinarySetting) + " names " + *chosen +
                                             ", which is not an executable file");
  }
  const auto candidates = webdriver::browser_candidates(webdriver::DriverKind::geckodriver, search_path);
  for (const auto& candidate : candidates)
    if (platform::is_executable_file(candidate)) return candidate;
#if defined(__APPLE__)
  // This text only feeds the error message; the places searched come from browser_candidates, so
  // keep the two in step.
  const std::string looked = "Firefox.app in /Applications and ~/Applications";
#elif defined(_WIN32)
  const std::string looked = "Mozilla Firefox\\firefox.exe under Program Files, Program Files (x86) and LOCALAPPDATA";
#else
  const std::string looked = "firefox and firefox-esr on PATH";
#endif
  throw webdriver::DriverNotFoundException("Firefox was not found: looked for " + looked + " (" + kBinarySetting +
                                           " is not set); install Firefox (Debian: firefox-esr) or set " +
                                           kBinarySetting + " to the Firefox program");
}

FirefoxChoice choose_firefox_route(const std::optional<std::string>& search_path,
                                   webdriver::Version (*version)(const fs::path&)) {
  FirefoxChoice choice;
  // Tested before any lookup, so a configured driver works even where find_firefox would throw. An
  // empty value counts as unset.
  if (!env::get_or(kDriverSetting, "").empty()) {
    choice.route = FirefoxRoute::geckodriver;
    choice.reason = std::string(kDriverSetting) + " names a driver";
    return choice;
  }
  choice.browser = find_firefox(search_path);
  const webdriver::Version v = version(choice.browser);
  // With the minimum at 128, version 127 goes to geckodriver and 128 stays on BiDi, as does an
  // unreadable version.
  if (!v.empty() && v.major() < kBidiFirefoxMinimum) {
    choice.route = FirefoxRoute::geckodriver;
    choice.browser.clear();
    choice.reason = "Firefox " + v.text() + " is older than " + std::to_string(kBidiFirefoxMinimum) +
                    ", the oldest the agent drives without a driver program";
  }
  return choice;
}

std::shared_ptr<webdriver::WebDriver> start_firefox_bidi(const webdriver::BrowserOptions& options,
                                                         const fs::path& browser) {
  webdriver::bidi::FirefoxOptions f;
  // A binary named in the options wins over the browser found by the route choice.
  f.binary = options.binary.empty() ? browser : fs::path(options.binary);
  f.headless = false;
  for (const auto& a : options.arguments) {
    if (is_headless_argument(a))
      f.headless = true;
    else if (!window_size(a, f.window_width, f.window_height))
      f.arguments.push_back(a);
  }
  f.preferences = options.prefs;
  auto program = webdriver::bidi::FirefoxProgram::start(f);
  // The address is taken while the program is still held here; the session takes over both the
  // connection and the program once connecting has succeeded.
  const std::string ws_url = program->ws_url();
  auto remote_end = webdriver::bidi::BidiRemoteEnd::connect(ws_url, 10s);
  return std::make_shared<webdriver::WebDriver>(std::move(remote_end), std::move(program), options);
}

}  // namespace korvane::browser
