// Provisioning decisions: platform -> session kind per mode, argument lists in
// order, mode lines, and agent-mode detection from the environment.

#include "browser/agent_mode.hpp"
#include "browser/browser_plan.hpp"
#include "browser/firefox_engine.hpp"
#include "browser/macos_browser_helper.hpp"
#include "browser/webkit_engine.hpp"
#include "webdriver/errors.hpp"
#include "common/env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvane::browser;
using Args = std::vector<std::string>;

TEST(ChooseSession, BackendModeMatchesPlatformWithoutCase) {
  struct Case {
    std::string platform;
    SessionKind kind;
    std::string line;  // empty: none
  };
  const std::vector<Case> cases = {
      {"Chrome", SessionKind::LocalChrome, ""},
      {"CHROME", SessionKind::LocalChrome, ""},
      {"edge", SessionKind::LocalEdge, ""},
      {"Safari", SessionKind::LocalSafari, ""},
      {"Firefox", SessionKind::LocalFirefox, ""},
      {"Remote", SessionKind::RemoteChrome,
       "🤖 Backend mode: Platform 'Remote' detected, using remote hub URL: http://hub:4444/wd/hub"},
      {"windows", SessionKind::RemoteChrome,
       "🤖 Backend mode: Platform 'windows' detected, using remote hub URL: http://hub:4444/wd/hub"},
      {"Linux", SessionKind::RemoteChrome,
       "🤖 Backend mode: Platform 'Linux' detected, using remote hub URL: http://hub:4444/wd/hub"},
      {"mac", SessionKind::RemoteChrome,
       "🤖 Backend mode: Platform 'mac' detected, using remote hub URL: http://hub:4444/wd/hub"},
      {"Opera", SessionKind::LocalChrome, "Unknown platform opera, defaulting to Chrome"},
  };
  for (const auto& c : cases) {
    const auto choice = choose_session(c.platform, false, "http://hub:4444/wd/hub");
    EXPECT_EQ(choice.kind, c.kind) << c.platform;
    EXPECT_EQ(choice.log_line.value_or(""), c.line) << c.platform;
    EXPECT_EQ(choice.log_as_warning, c.platform == "Opera") << c.platform;
  }
}

TEST(ChooseSession, AgentModeAlwaysGivesLocalChromeAndNamesThePlatform) {
  for (std::string p : {"firefox", "Safari", "remote", "chrome"}) {
    const auto choice = choose_session(p, true, "x");
    EXPECT_EQ(choice.kind, SessionKind::LocalChrome);
    EXPECT_EQ(choice.log_line.value_or(""),
              "🖥️ Agent mode: Platform '" + p + "' requested, but using local Chrome driver");
  }
}

TEST(PlanSession, ArgumentsAndModeLinesPerKind) {
  struct Case {
    SessionKind kind;
    bool agent;
    bool macos;
    Args args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {SessionKind::LocalChrome, false, false,
       {"--start-maximized", "--headless", "--no-sandbox", "--disable-dev-shm-usage"},
       "🤖 Backend mode: Running Chrome in HEADLESS mode"},
      {SessionKind::LocalChrome, true, false,
       {"--start-maximized", "--no-sandbox", "--disable-dev-shm-usage"},
       "🖥️ Agent mode: Running Chrome in VISIBLE mode"},
      {SessionKind::LocalChrome, true, true,
       {"--start-maximized", "--no-sandbox", "--disable-dev-shm-usage", "--disable-web-security",
        "--allow-running-insecure-content"},
       "🖥️ Agent mode: Running Chrome in VISIBLE mode"},
      {SessionKind::LocalEdge, false, false, {"--start-maximized", "--headless", "--no-sandbox"},
       "🤖 Backend mode: Running Edge in HEADLESS mode"},
      {SessionKind::LocalEdge, true, false, {"--start-maximized", "--no-sandbox"},
       "🖥️ Agent mode: Running Edge in VISIBLE mode"},
      {SessionKind::LocalFirefox, false, false, {"--headless"}, "🤖 Backend mode: Running Firefox in HEADLESS mode"},
      {SessionKind::LocalFirefox, true, false, {}, "🖥️ Agent mode: Running Firefox in VISIBLE mode"},
      {SessionKind::RemoteChrome, false, false,
       {"--headless", "--no-sandbox", "--start-maximized", "--disable-dev-shm-usage", "--ignore-certificate-errors",
        "--disable-web-security"},
       "🤖 Backend mode: Running Remote Chrome in HEADLESS mode"},
      {SessionKind::LocalSafari, false, false, {"--automation"},
       "🤖 Backend mode: Running Safari in VISIBLE mode (Safari doesn't support headless)"},
      {SessionKind::LocalSafari, true, false, {"--automation"}, "🖥️ Agent mode: Running Safari in VISIBLE mode"},
      {SessionKind::LocalSafari, false, true, {},
       "🤖 Backend mode: Running Safari in VISIBLE mode (Safari doesn't support headless)"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_session(c.kind, c.agent, c.macos);
    EXPECT_EQ(plan.options.arguments, c.args) << c.line;
    EXPECT_EQ(plan.mode_line, c.line);
    EXPECT_EQ(plan.headless, !c.agent && c.kind != SessionKind::LocalSafari) << c.line;
    if (c.kind == SessionKind::LocalSafari)
      EXPECT_EQ(plan.options.browser, c.macos ? korvane::webdriver::Browser::Safari : korvane::webdriver::Browser::WebKitGTK);
  }
}

// What WebKit's start asks of the environment: the accessibility variables
// always, the sandbox switch only for root that asked for it, and a clear
// refusal where the session could only hang.
TEST(WebKitEngine, EnvironmentFollowsTheConditions) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env a11y = {{"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}};
  Env no_sandbox = a11y;
  no_sandbox.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  struct Case {
    const char* name;
    WebKitConditions conditions;
    Env env;
    const char* refusal;  // nullptr: started
  };
  const std::vector<Case> cases = {
      {"ordinary user", {false, false, false, true}, a11y, nullptr},
      {"ordinary user who set the switch: no sandbox change", {false, true, false, true}, a11y, nullptr},
      {"root who asked for no sandbox", {true, true, false, true}, no_sandbox, nullptr},
      {"root whose own environment has the switch", {true, false, true, true}, a11y, nullptr},
      {"root without the setting", {true, false, false, true}, {}, "KORVANE_WEBKIT_NO_SANDBOX=1"},
      {"no display", {false, false, false, false}, {}, "needs a display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refusal) {
      EXPECT_EQ(webkit_environment(c.conditions), c.env);
      continue;
    }
    try {
      webkit_environment(c.conditions);
      ADD_FAILURE() << "started";
    } catch (const korvane::webdriver::SessionNotCreatedException& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(WebKitEngine, TheBrowserSettingMustNameAProgram) {
  korvane::env::set("KORVANE_WEBKIT_BROWSER", "/bin/sh");
  EXPECT_EQ(find_webkit_browser(), "/bin/sh");
  korvane::env::set("KORVANE_WEBKIT_BROWSER", "/nonexistent/MiniBrowser");
  try {
    find_webkit_browser();
    ADD_FAILURE() << "found";
  } catch (const korvane::webdriver::DriverNotFoundException& e) {
    EXPECT_NE(std::string(e.what()).find("KORVANE_WEBKIT_BROWSER names /nonexistent/MiniBrowser"), std::string::npos);
  }
  korvane::env::unset("KORVANE_WEBKIT_BROWSER");
}

// Firefox's route: the driver inside the agent unless a geckodriver is named
// or the Firefox is older than it serves; what is looked for, and the
// setting to use, when there is no Firefox.
TEST(FirefoxEngine, TheRouteFollowsTheSettingsAndTheVersion) {
  korvane::env::unset("KORVANE_GECKODRIVER");
  korvane::env::set("KORVANE_FIREFOX_BINARY", "/bin/sh");
  struct Case {
    const char* version;
    FirefoxRoute route;
  };
  for (const Case c : {Case{"Mozilla Firefox 153.9.0esr", FirefoxRoute::bidi},
                       Case{"Mozilla Firefox 128.0esr", FirefoxRoute::bidi},
                       Case{"Mozilla Firefox 127.0.2", FirefoxRoute::geckodriver},
                       Case{"Mozilla Firefox 115.9.0esr", FirefoxRoute::geckodriver},
                       Case{"", FirefoxRoute::bidi}}) {
    static std::string reported;
    reported = c.version;
    const auto choice = choose_firefox_route(
        {}, [](const std::filesystem::path&) { return korvane::webdriver::Version::find_in(reported); });
    EXPECT_EQ(choice.route, c.route) << c.version;
    if (c.route == FirefoxRoute::bidi) {
      EXPECT_EQ(choice.browser, "/bin/sh");
      EXPECT_TRUE(choice.reason.empty());
    } else {
      EXPECT_NE(choice.reason.find("older than 128"), std::string::npos) << choice.reason;
    }
  }
  korvane::env::set("KORVANE_GECKODRIVER", "/opt/geckodriver");
  const auto pinned = choose_firefox_route();
  EXPECT_EQ(pinned.route, FirefoxRoute::geckodriver);
  EXPECT_EQ(pinned.reason, "KORVANE_GECKODRIVER names a driver");
  korvane::env::unset("KORVANE_GECKODRIVER");
  korvane::env::unset("KORVANE_FIREFOX_BINARY");
}

TEST(FirefoxEngine, AMissingFirefoxNamesWhatWasLookedForAndTheSetting) {
  korvane::env::unset("KORVANE_GECKODRIVER");
  korvane::env::set("KORVANE_FIREFOX_BINARY", "/nonexistent/firefox");
  try {
    choose_firefox_route();
    ADD_FAILURE() << "found";
  } catch (const korvane::webdriver::DriverNotFoundException& e) {
    EXPECT_STREQ(e.what(), "KORVANE_FIREFOX_BINARY names /nonexistent/firefox, which is not an executable file");
  }
  korvane::env::unset("KORVANE_FIREFOX_BINARY");
  try {
    find_firefox(std::string("/nonexistent"));
    ADD_FAILURE() << "found";
  } catch (const korvane::webdriver::DriverNotFoundException& e) {
    EXPECT_STREQ(e.what(),
                 "Firefox was not found: looked for firefox and firefox-esr on PATH (KORVANE_FIREFOX_BINARY is not "
                 "set); install Firefox (Debian: firefox-esr) or set KORVANE_FIREFOX_BINARY to the Firefox program");
  }
}

TEST(AgentMode, EnvironmentVariableAndProcessName) {
  // The test program's name contains no "desktop", so only the variable decides.
  ASSERT_EQ(current_process_name().find("desktop"), std::string::npos);
  struct Case {
    const char* value;
    bool agent;
  };
  for (const Case c : {Case{"true", true}, Case{"TRUE", true}, Case{"True", true}, Case{"1", false},
                       Case{"false", false}, Case{"yes", false}}) {
    korvane::env::set("KORVANE_AGENT_MODE", c.value);
    EXPECT_EQ(detect_agent_mode(), c.agent) << c.value;
  }
  korvane::env::unset("KORVANE_AGENT_MODE");
  EXPECT_FALSE(detect_agent_mode());
}

TEST(FastPath, OnUnlessTheSettingSaysOff) {
  korvane::env::unset("KORVANE_FAST_PATH");
  EXPECT_TRUE(fast_path_enabled());
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case c : {Case{"0", false}, Case{"false", false}, Case{"OFF", false}, Case{"No", false},
                       Case{"1", true}, Case{"", true}, Case{"yes", true}}) {
    korvane::env::set("KORVANE_FAST_PATH", c.value);
    EXPECT_EQ(fast_path_enabled(), c.on) << c.value;
  }
  korvane::env::unset("KORVANE_FAST_PATH");
}

// The extension goes to the driver programs' search path, never into the
// process environment, which other threads read concurrently.
TEST(MacOSBrowserHelper, DriverSearchPathIsExtendedOnEveryCallOnMacOS) {
  const std::string before = korvane::env::get_or("PATH", "");
  EXPECT_EQ(MacOSBrowserHelper::get_safari_path(), "/Applications/Safari.app/Contents/MacOS/Safari");
  EXPECT_EQ(MacOSBrowserHelper::get_chrome_path(), "google-chrome");  // neither app exists here
  MacOSBrowserHelper::setup_macos_environment();                      // not macOS: nothing
  EXPECT_EQ(MacOSBrowserHelper::driver_search_path(), std::nullopt);
  MacOSBrowserHelper::set_force_macos_for_tests(true);
  MacOSBrowserHelper::setup_macos_environment();
  MacOSBrowserHelper::setup_macos_environment();
  EXPECT_EQ(MacOSBrowserHelper::driver_search_path(),
            before + ":/usr/local/bin:/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/bin");
  EXPECT_EQ(korvane::env::get_or("PATH", ""), before) << "the process environment is never written";
  MacOSBrowserHelper::reset_driver_search_path_for_tests();
  EXPECT_TRUE(MacOSBrowserHelper::check_permissions());
  // osascript is missing here: the pane cannot be opened, which is reported and survived.
  testing::internal::CaptureStdout();
  MacOSBrowserHelper::grant_accessibility_permission();
  const std::string out = testing::internal::GetCapturedStdout();
  MacOSBrowserHelper::set_force_macos_for_tests(false);
  EXPECT_EQ(out.rfind("Could not open System Preferences: ", 0), 0u) << out;
  EXPECT_EQ(out.find("Restart"), std::string::npos);
}
