// The agent started with --backend-mode: headless browsers and a fresh
// session for every attempt, whatever the executable is called; single test
// cases go where KORVANE_DEFAULT_PLATFORM says, a hub included.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::e2e {
namespace {

// A chromedriver on a loopback port, standing in for a one-slot hub: it
// speaks the same W3C protocol at its root.
class DriverAsHub {
 public:
  DriverAsHub() {
    // chromedriver exits when its port was taken before it bound it: a fresh
    // port is tried then.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testing::unused_port();
      pid_ = testing::spawn_silently({testing::find_chromedriver().string(), "--port=" + std::to_string(port_)});
      if (pid_ < 0) throw std::runtime_error("cannot run chromedriver");
      bool exited = false;
      for (int i = 0; i < 300 && !exited; ++i) {
        int status = 0;
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!exited && listening()) return;
        std::this_thread::sleep_for(50ms);
      }
      if (!exited) return;  // still starting: the test tells
    }
  }
  ~DriverAsHub() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool listening() const { return testing::loopback_port_accepts(port_); }
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(BackendMode, HeadlessFreshSessionsAndSingleCasesWhereTheDefaultPlatformSays) {
  DriverAsHub hub;
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // in the agent's output
  } rows[] = {
      {"local Chrome", {}, {"🤖 Backend mode: Running Chrome in HEADLESS mode"}},
      {"the hub",
       {{"KORVANE_DEFAULT_PLATFORM", "remote"}, {"SELENIUM_HUB_URL", hub.url()}},
       {"🤖 Backend mode: Platform 'Remote' detected, using remote hub URL: " + hub.url(),
        "🤖 Backend mode: Running Remote Chrome in HEADLESS mode", "🌐 Connecting to Selenium Hub: " + hub.url(),
        "✅ Remote driver created successfully"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentSession s(false, row.env, {}, {"--backend-mode"});
    START_SESSION(s);
    EXPECT_EQ(s.output().rfind("🤖 Backend mode enabled - browsers will run headless, a fresh session for every attempt",
                               0),
              0u)
        << s.output();
    for (int n = 1; n <= 2; ++n) {
      s.push(test_case_request(typing_case(800 + n, s.page(), 2), unique_user("backend-mode")));
      ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() >= static_cast<std::size_t>(n); }))
          << s.output();
    }
    s.settle();
    EXPECT_EQ(statuses(s.logs_of_scheduler(0)), (std::vector<std::string>{"COMPLETED", "COMPLETED"})) << s.output();
    EXPECT_EQ(s.count_in_output("🤖 Backend mode: Creating fresh driver for each test"), 2u) << s.output();
    EXPECT_EQ(s.count_in_output("Agent mode detected: True"), 0u);
    for (const auto& line : row.lines) EXPECT_NE(s.output().find(line), std::string::npos) << line;
    // Each attempt's session was quit after it: no browser waits for the next run.
    EXPECT_TRUE(children_of(s.agent_pid(), live_processes("chromedriver")).empty()) << s.output();
    EXPECT_EQ(s.finish(), 0) << s.output();
  }
}

// The Safari platform on this machine is WebKit: WebKitWebDriver and
// MiniBrowser, visible on the session's display. A suite whose preferences
// name "safari" runs on it through the agent binary, every step on the W3C
// route, and the browser is gone with its session.
TEST(BackendMode, SafariSuiteRunsOnWebKitVisibleWithItsStepsReported) {
  AgentSession s(true, {{"KORVANE_WEBKIT_NO_SANDBOX", "1"}}, {}, {"--backend-mode"});
  START_SESSION(s);
  const std::string user = unique_user("webkit-suite");
  Json steps = Json::array({type_name_step(6011, 1), click_submit_step(6012, 2), hover_name_step(6013, 3)});
  Json bindings = Json::array({binding(1, 72, 601, 6011, "name", "Ada Lovelace")});
  s.push(suite_request(2601, Json::array({suite(72, Json::array({test_case(601, "Sign up", s.page(), steps)}), bindings)}),
                       user, Json(R"({"platform": "safari", "retry_count": 0})")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(2601).size() >= 3; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(2601);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"})) << s.output();
  const auto details = s.details_of_run(suite_run_of(logs));
  for (std::int64_t step : {6011, 6012, 6013}) EXPECT_TRUE(has_step(details, step, "SUCCESS")) << step << s.output();
  EXPECT_NE(s.output().find("🤖 Backend mode: Running Safari in VISIBLE mode (Safari doesn't support headless)"),
            std::string::npos)
      << s.output();
  EXPECT_EQ(s.output().find("Running Chrome"), std::string::npos) << s.output();
  EXPECT_TRUE(children_of(s.agent_pid(), live_processes("WebKitWebDriver")).empty()) << s.output();
  EXPECT_TRUE(children_of(s.agent_pid(), live_processes("MiniBrowser")).empty()) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// Firefox needs no driver program: on a machine with no geckodriver anywhere
// and no driver index within reach, a suite whose preferences name "firefox"
// runs on a headless Firefox that the agent drives itself, and neither the
// browser nor its profile folder outlives the attempt.
TEST(BackendMode, FirefoxSuiteRunsWithNoDriverProgramAndLeavesNothingBehind) {
  for (const char* dir : {"/usr/bin", "/bin"})
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "geckodriver")) << "a geckodriver is in " << dir;
  testing::TempDir tmp("korvane-e2e-firefox");
  AgentSession s(true,
                 {{"TMPDIR", tmp.path().string()},
                  {"KORVANE_GECKODRIVER_BASE_URL", "http://127.0.0.1:" + std::to_string(testing::closed_port())}},
                 {}, {"--backend-mode"});
  START_SESSION(s);
  const std::string user = unique_user("firefox-suite");
  Json steps = Json::array({type_name_step(6031, 1), click_submit_step(6032, 2), hover_name_step(6033, 3)});
  Json bindings = Json::array({binding(1, 74, 603, 6031, "name", "Ada Lovelace")});
  s.push(suite_request(2603, Json::array({suite(74, Json::array({test_case(603, "Sign up", s.page(), steps)}), bindings)}),
                       user, Json(R"({"platform": "firefox", "retry_count": 0})")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(2603).size() >= 3; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(2603);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"})) << s.output();
  const auto details = s.details_of_run(suite_run_of(logs));
  for (std::int64_t step : {6031, 6032, 6033}) EXPECT_TRUE(has_step(details, step, "SUCCESS")) << step << s.output();
  EXPECT_NE(s.output().find("🤖 Backend mode: Running Firefox in HEADLESS mode"), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find("geckodriver"), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find("Running Chrome"), std::string::npos) << s.output();
  const auto left = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
      if (entry.path().filename().string().starts_with("korvane-firefox-")) out.push_back(entry.path().string());
    for (const pid_t pid : live_processes(tmp.path().string())) out.push_back("process " + std::to_string(pid));
    return out;
  };
  EXPECT_TRUE(left().empty()) << ::testing::PrintToString(left());
  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_TRUE(left().empty()) << ::testing::PrintToString(left());
}

// Without its driver the Safari platform fails the attempt, naming what is missing.
TEST(BackendMode, SafariWithoutWebKitsDriverFailsTheAttemptNamingIt) {
  testing::TempDir empty("korvane-no-webkit");
  AgentSession s(true, {{"KORVANE_WEBKIT_NO_SANDBOX", "1"}, {"PATH", empty.path().string()}}, {}, {"--backend-mode"});
  START_SESSION(s);
  s.push(suite_request(2602, Json::array({suite(73, Json::array({test_case(602, "Sign up", s.page(),
                                                                           Json::array({type_name_step(6021, 1)}))}))}),
                       unique_user("webkit-missing"), Json(R"({"platform": "safari"})")));
  ASSERT_TRUE(s.wait_until([&] { return s.count_in_output("WebKitWebDriver (the WebKit (Safari platform) driver) was not found") > 0; }))
      << s.output();
  s.settle();
  for (const auto& status : statuses(s.logs_of_scheduler(2602))) EXPECT_NE(status, "COMPLETED") << s.output();
  EXPECT_NE(s.output().find("Test Case FAILED on attempt #1. Error: WebKitWebDriver (the WebKit (Safari platform) "
                            "driver) was not found"),
            std::string::npos)
      << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

}  // namespace
}  // namespace korvane::e2e
