// Agent mode against a visible Chromium under Xvfb: the one session is reused
// while it lives, replaced (not quit) once the user closed it, and driven by
// one attempt at a time.

#include "browser/korvane_helper.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "support/chromium_support.hpp"
#include "webdriver/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace korvane;
using namespace korvane::browser;

namespace {

bool has_line(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

TEST(AgentMode, ReusesALiveSessionReplacesADeadOneAndTakesTurns) {
  korvane::testing::XvfbDisplay display;
  env::set("DISPLAY", display.display());
  env::set("KORVANE_AGENT_MODE", "true");
  auto log = std::make_shared<logging::MemoryHandler>();
  log->set_formatter(logging::Formatter("%(levelname)s %(message)s"));
  logging::get_logger("helpers.korvane_helper").set_handlers({log});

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

  // The user closes the browser window: the next preparation opens a new one.
  first->close_window();
  DriverPtr second;
  {
    KorvaneHelper helper;
    helper.prepare_web_driver("chrome", "remote");
    second = helper.driver();
    lines = log->lines();
    EXPECT_TRUE(has_line(lines, "INFO ❌ Driver session check failed: "));
    EXPECT_TRUE(has_line(lines, "🔄 Agent mode: Driver session dead, creating new driver"));
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->has_quit()) << "a dead session is dropped, not quit";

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
  first->quit();
  KorvaneHelper::reset_shared_driver();
  env::set("KORVANE_AGENT_MODE", "false");
}

TEST(BackendMode, MissingDriverProgramIsAClearError) {
  env::set("KORVANE_AGENT_MODE", "false");
  const std::string path = env::get_or("PATH", "");
  env::set("PATH", "/nonexistent");
  KorvaneHelper helper;
  try {
    helper.prepare_web_driver("firefox", "remote");
    ADD_FAILURE() << "no geckodriver here";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("geckodriver"), std::string::npos) << e.what();
  }
  env::set("PATH", path);
  EXPECT_FALSE(helper.driver());
}

}  // namespace
