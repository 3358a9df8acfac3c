// Agent mode against a visible Chromium under Xvfb: the one session is reused
// while it lives, replaced (not quit) once the user closed it, and driven by
// one attempt at a time.

#include "browser/korvane_helper.hpp"
#include "browser/selenium_helper.hpp"
#include "devbackend/dev_backend.hpp"
#include "python/runtime_module.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "platform/process.hpp"
#include "support/chromium_support.hpp"
#include "support/driver_mirror.hpp"
#include "webdriver/drivers/driver_manager.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/web_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>

using namespace korvane;
using namespace korvane::browser;

namespace {

// Started before anything reads the settings, which capture the addresses once.
devbackend::DevBackend& reference_backend() {
  static devbackend::DevBackend backend;
  static const bool started = [] {
    backend.start();
    env::set("API_BASE_URL", backend.http_base_url());
    env::set("CDN_BASE_URL", backend.cdn_base_url());
    return true;
  }();
  (void)started;
  return backend;
}

bool has_line(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// Agent mode on a display of its own, the session helper's lines kept.
struct AgentModeDisplay {
  AgentModeDisplay() {
    reference_backend();
    env::set("DISPLAY", display.display());
    env::set("KORVANE_AGENT_MODE", "true");
    log->set_formatter(logging::Formatter("%(levelname)s %(message)s"));
    logging::get_logger("helpers.korvane_helper").set_handlers({log});
  }
  korvane::testing::XvfbDisplay display;
  std::shared_ptr<logging::MemoryHandler> log = std::make_shared<logging::MemoryHandler>();
};

TEST(AgentMode, ReusesALiveSessionReplacesADeadOneAndTakesTurns) {
  AgentModeDisplay agent;
  const auto& log = agent.log;

  DriverPtr first;
  {
    KorvaneHelper helper;
    helper.prepare_web_driver("firefox", "remote");
    first = helper.driver();
    ASSERT_TRUE(first);
  }
  auto lines = log->lines();
  EXPECT_TRUE(has_line(lines, "INFO Agent mode detected: True"));
  EXPECT_TRUE(has_line(lines, "🖥️ Agent mode: Platform 'firefox' requested, but using local Chrome driver"));
  EXPECT_TRUE(has_line(lines, "🖥️ Agent mode: Running Chrome in VISIBLE mode"));
  const auto args = first->capabilities().dump();

  {
    KorvaneHelper helper;
    helper.prepare_web_driver("remote", "remote");
    EXPECT_EQ(helper.driver(), first) << "a live session is reused whatever platform is asked for";
    EXPECT_TRUE(has_line(log->lines(), "🔄 Agent mode: Using existing driver session"));
  }

  // The user closes the browser window: the next preparation opens a new
  // one. The dead session is dropped from the slot without a quit of its
  // own; its last owner going away still stops its driver program, so no
  // chromedriver is left behind.
  first->close_window();
  const pid_t first_driver = first->driver_pid();
  ASSERT_GT(first_driver, 0);
  const std::weak_ptr<webdriver::WebDriver> first_weak = first;
  first.reset();
  DriverPtr second;
  {
    KorvaneHelper helper;
    helper.prepare_web_driver("chrome", "remote");
    second = helper.driver();
    lines = log->lines();
    EXPECT_TRUE(has_line(lines, "INFO ❌ Driver session check failed: "));
    EXPECT_TRUE(has_line(lines, "🔄 Agent mode: Driver session dead, creating new driver"));
    EXPECT_TRUE(first_weak.expired()) << "the slot held the last reference";
    EXPECT_NE(::kill(first_driver, 0), 0) << "the dead session's driver program was stopped and reaped";

    // While this attempt drives the browser, another attempt waits its turn.
    std::atomic<bool> other_ready{false};
    std::thread other([&] {
      KorvaneHelper waiting;
      waiting.prepare_web_driver("chrome", "remote");
      other_ready = true;
      EXPECT_EQ(waiting.driver(), second);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(other_ready.load());
    helper.release();
    other.join();
    EXPECT_TRUE(other_ready.load());
  }
  KorvaneHelper::reset_shared_driver();
  env::set("KORVANE_AGENT_MODE", "false");
}

// The browser outlives the run in agent mode, and so does a dialog the last
// step of a run opened: the next run's first page load used to fail with
// "unexpected alert open". The next preparation dismisses it and says so.
TEST(AgentMode, ADialogAnEarlierRunLeftOpenIsDismissedBeforeTheNextRun) {
  AgentModeDisplay agent;
  const auto& log = agent.log;
  {
    KorvaneHelper helper;
    helper.prepare_web_driver("chrome", "remote");
    helper.driver()->get(reference_backend().http_base_url() + "/pages/browser/steps.html");
    helper.driver()->execute_script("setTimeout(function () { alert('left open'); }, 0);");
    bool open = false;
    for (int i = 0; i < 50 && !open; ++i) {
      try {
        (void)helper.driver()->switch_to_alert();
        open = true;
      } catch (const webdriver::NoAlertPresentException&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(open);
  }
  {
    KorvaneHelper helper;
    helper.prepare_web_driver("chrome", "remote");
    EXPECT_TRUE(has_line(log->lines(), "WARNING 🔄 Agent mode: dismissed a dialog an earlier run left open: left open"));
    EXPECT_NO_THROW(helper.driver()->get(reference_backend().http_base_url() + "/pages/browser/steps.html"));
    EXPECT_THROW((void)helper.driver()->switch_to_alert(), webdriver::NoAlertPresentException);
  }
  {
    KorvaneHelper helper;  // nothing open: nothing said
    const auto before = log->lines().size();
    helper.prepare_web_driver("chrome", "remote");
    const auto lines = log->lines();
    for (std::size_t i = before; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("dialog"), std::string::npos) << lines[i];
  }
  KorvaneHelper::reset_shared_driver();
  env::set("KORVANE_AGENT_MODE", "false");
}

TEST(AgentMode, GeneratedStyleScriptRunsOnTheVisibleBrowser) {
  korvane::testing::XvfbDisplay display;
  env::set("DISPLAY", display.display());
  env::set("KORVANE_AGENT_MODE", "true");
  auto& backend = reference_backend();
  python::start();
  {
    KorvaneHelper provision;
    provision.prepare_web_driver("Chrome", "remote");
    auto h = std::make_shared<SeleniumHelper>(provision.driver(), nullptr, "agent-run", "agent-suite", nullptr, "u",
                                              "test_case_execution_request");
    const std::string url = backend.http_base_url() + "/pages/browser/steps.html";
    const auto result = python::run_step_script(
        "from korvane_runtime import By, ActionParameterDTO\n"
        "shared_data.append( 'Test Case: Ajan')\n"
        "seleniumHelper.get_page('" + url + "')\n"
        "seleniumHelper.type(stepId=\"2\", by=By.ID, value=\"name\", step_name=\"Ad\", successMessage=\"ok\", "
        "errorMessage=\"bad\", actionParams=[ActionParameterDTO(id=1, key='id', value='name', tagName='input', "
        "actionId=1)], text=\"Ayşe\")\n"
        "seleniumHelper.click(\"3\", By.ID, \"go\", \"Git\",\"ok\",\"bad\",[])\n"
        "seleniumHelper.hover(\"4\", By.ID, \"menu\", \"Menü\",\"ok\",\"bad\",[])\n"
        "seleniumHelper.close_page()\n",
        {h, "agent-suite", "u"});
    EXPECT_TRUE(result.ok) << result.trace;
    const auto details = backend.test_log_details();
    ASSERT_EQ(details.size(), 4u);
    for (const auto& d : details) EXPECT_EQ(d["status"], "SUCCESS") << d.dump();
    EXPECT_EQ(provision.driver()->execute_script("return document.getElementById('name').value").json(), "Ayşe")
        << "agent mode keeps the browser open after close_page";
  }
  KorvaneHelper::reset_shared_driver();
  env::set("KORVANE_AGENT_MODE", "false");
}

// Firefox needs no driver program; what it cannot do without is Firefox.
TEST(BackendMode, MissingBrowserProgramIsAClearError) {
  env::set("KORVANE_AGENT_MODE", "false");
  const std::string path = env::get_or("PATH", "");
  env::set("PATH", "/nonexistent");
  KorvaneHelper helper;
  try {
    helper.prepare_web_driver("firefox", "remote");
    ADD_FAILURE() << "no Firefox here";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("Firefox was not found"), std::string::npos) << what;
    EXPECT_NE(what.find("KORVANE_FIREFOX_BINARY"), std::string::npos) << what;
  }
  env::set("PATH", path);
  EXPECT_FALSE(helper.driver());
}

// An attempt whose session could not be created must not quit what its
// driver() falls back to: by then another run may have put its own session
// in the shared slot.
TEST(BackendMode, AnAttemptWithoutASessionOwnsNothingToQuit) {
  env::set("KORVANE_AGENT_MODE", "false");
  KorvaneHelper first;
  first.prepare_web_driver("chrome", "remote");
  ASSERT_TRUE(first.owned_driver());

  KorvaneHelper failed;
  const std::string path = env::get_or("PATH", "");
  env::set("PATH", "/nonexistent");
  EXPECT_THROW(failed.prepare_web_driver("firefox", "remote"), std::exception);
  env::set("PATH", path);

  KorvaneHelper overlapping;
  overlapping.prepare_web_driver("chrome", "remote");
  EXPECT_EQ(failed.driver(), overlapping.driver()) << "the shared fallback is the other run's session";
  EXPECT_FALSE(failed.owned_driver()) << "so the failed attempt owns nothing it may quit";
  EXPECT_FALSE(first.owned_driver()->has_quit()) << "the first run's session is left to the first run";

  first.owned_driver()->quit();
  overlapping.owned_driver()->quit();
  KorvaneHelper::reset_shared_driver();
}

// Chrome updated itself after its driver was matched: the driver refuses
// the browser at session creation, the versions are read again and the
// start is tried once more, with the driver that fits now.
TEST(BackendMode, ADriverThatRefusesTheBrowsersVersionIsMatchedAgainOnce) {
  namespace fs = std::filesystem;
  env::set("KORVANE_AGENT_MODE", "false");
  korvane::testing::TempDir dir("korvane-rematch");
  const std::string real = webdriver::Version::find_in(
      korvane::platform::run_captured({"/usr/bin/chromium", "--version"}, std::chrono::seconds(30)).out).text();
  ASSERT_FALSE(real.empty());
  // The browser reports an old version once (before the update), then its own.
  const fs::path seen = dir.path() / "asked-once";
  korvane::testing::write_program(
      dir.path() / "chromium",
      "#!/bin/sh\nif [ \"$1\" = --version ]; then\n  if [ -e '" + seen.string() +
          "' ]; then exec /usr/bin/chromium --version; fi\n  touch '" + seen.string() +
          "'; echo 'Chromium 156.0.1.1'; exit 0\nfi\nexec /usr/bin/chromium \"$@\"\n");
  // The driver matched to the old version answers every new session as a
  // chromedriver of another version does.
  const fs::path cache = dir.path() / "cache";
  korvane::testing::write_program(cache / "chromedriver" / "156.0.1.1" / "chromedriver", R"(#!/usr/bin/env python3
import http.server, json, sys, threading
port = int([a for a in sys.argv if a.startswith("--port=")][0].split("=")[1])
class Driver(http.server.BaseHTTPRequestHandler):
    def answer(self, code, value):
        body = json.dumps({"value": value}).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer(200, {"ready": True, "message": ""})
        if self.path == "/shutdown":
            threading.Thread(target=self.server.shutdown).start()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer(500, {"error": "session not created", "stacktrace": "",
                          "message": "session not created: This version of ChromeDriver only supports Chrome version 156"})
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Driver).serve_forever()
)");
  fs::create_directories(cache / "chromedriver" / real);
  fs::copy_file(fs::canonical(korvane::testing::find_chromedriver()), cache / "chromedriver" / real / "chromedriver");
  for (const auto& p : {cache, cache / "chromedriver", cache / "chromedriver" / "156.0.1.1",
                        cache / "chromedriver" / "156.0.1.1" / "chromedriver", cache / "chromedriver" / real,
                        cache / "chromedriver" / real / "chromedriver"})
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  env::set("KORVANE_CHROME_BINARY", (dir.path() / "chromium").string());
  env::set("KORVANE_DRIVER_CACHE_DIR", cache.string());
  auto log = std::make_shared<logging::MemoryHandler>();
  logging::get_logger("helpers.korvane_helper").set_handlers({log});
  {
    KorvaneHelper helper;
    EXPECT_NO_THROW(helper.prepare_web_driver("chrome", "remote"));
    ASSERT_TRUE(helper.owned_driver());
    EXPECT_TRUE(has_line(log->lines(), "refused the browser's version; matching the driver again")) << "no retry";
    helper.owned_driver()->quit();
  }
  KorvaneHelper::reset_shared_driver();
  env::unset("KORVANE_CHROME_BINARY");
  env::unset("KORVANE_DRIVER_CACHE_DIR");
  webdriver::DriverManager::forget_versions();
}

// A Chromium session takes the DevTools screenshot route unless
// KORVANE_FAST_PATH turns the fast routes off.
TEST(BackendMode, TheFastPathSettingChoosesTheScreenshotRoute) {
  env::set("KORVANE_AGENT_MODE", "false");
  for (const char* setting : {"", "0"}) {
    SCOPED_TRACE(setting);
    env::set("KORVANE_FAST_PATH", setting);
    KorvaneHelper helper;
    helper.prepare_web_driver("chrome", "remote");
    ASSERT_TRUE(helper.owned_driver());
    EXPECT_EQ(helper.owned_driver()->devtools_screenshots(), *setting == '\0');
    EXPECT_GT(helper.owned_driver()->screenshot_png().size(), 100u);
    helper.owned_driver()->quit();
  }
  env::unset("KORVANE_FAST_PATH");
  KorvaneHelper::reset_shared_driver();
}

}  // namespace
