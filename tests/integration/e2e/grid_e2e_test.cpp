// A backend-mode agent on a real Selenium Grid (the `grid` fixture: the
// Grid's own jar, standalone, two slots on the local Chromium): suites and
// single test cases run their steps in the Grid's browsers, and more runs
// than slots wait in the Grid's queue instead of failing.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"

#include "support/canned_http_peer.hpp"
#include "support/grid_fixture.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

namespace korvane::e2e {
namespace {

std::string grid_url() { return testing::grid_hub_url("grid"); }

TEST(Grid, BackendModeRunsSuitesAndSingleCasesOnTheGridAndAFullGridQueues) {
  const std::string hub = grid_url();
  ASSERT_FALSE(hub.empty()) << "no Grid: the test needs the grid fixture";
  AgentSession s(false, {{"SELENIUM_HUB_URL", hub}, {"KORVANE_DEFAULT_PLATFORM", "remote"}}, {}, {"--backend-mode"});
  START_SESSION(s);

  // A suite whose preferences name a hub platform.
  const std::string user = unique_user("grid");
  Json steps = Json::array({type_name_step(9011, 1), click_submit_step(9012, 2)});
  s.push(suite_request(9001, Json::array({suite(91, Json::array({test_case(901, "On the Grid", s.page(), steps)}))}),
                       user, Json(R"({"platform": "linux"})")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(9001).size() >= 3; })) << s.output();
  const auto suite_logs = s.logs_of_scheduler(9001);
  EXPECT_EQ(statuses(suite_logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"})) << s.output();
  const auto details = s.details_of_run(suite_logs.front().value("suiteRuntimeId", std::string()));
  for (const std::int64_t id : {9011, 9012}) {
    bool passed = false;
    for (const auto& d : details) passed = passed || (d["testStepId"] == id && d["status"] == "SUCCESS");
    EXPECT_TRUE(passed) << id;
  }
  EXPECT_NE(s.output().find("🤖 Backend mode: Platform 'Linux' detected, using remote hub URL: " + hub),
            std::string::npos)
      << s.output();

  // Three single cases at once on two slots: the third waits in the Grid's
  // queue and all three complete.
  for (int n = 1; n <= 3; ++n) s.push(test_case_request(typing_case(910 + n, s.page(), 4), unique_user("grid-queue")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() >= 3; }, std::chrono::seconds(240)))
      << s.output();
  s.settle();
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), (std::vector<std::string>{"COMPLETED", "COMPLETED", "COMPLETED"}))
      << s.output();
  EXPECT_EQ(s.count_in_output("✅ Remote driver created successfully"), 4u) << s.output();
  EXPECT_EQ(s.count_in_output("❌ Failed to create remote driver"), 0u);
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// At sleep scale 0 or 0.001 the hub's new-session request keeps its floor
// (a minute), so a Grid that takes a second to start a browser serves the
// suite; before, the scaled limit cut the request after 0.33 s.
class GridAtAnySleepScale : public ::testing::TestWithParam<const char*> {};

TEST_P(GridAtAnySleepScale, ASuiteRunsToTheEndInBackendMode) {
  const std::string hub = grid_url();
  ASSERT_FALSE(hub.empty()) << "no Grid: the test needs the grid fixture";
  AgentSession s(false, {{"SELENIUM_HUB_URL", hub}, {"KORVANE_SLEEP_SCALE", GetParam()}}, {}, {"--backend-mode"});
  START_SESSION(s);
  Json steps = Json::array({type_name_step(9411, 1), click_submit_step(9412, 2)});
  s.push(suite_request(9401, Json::array({suite(94, Json::array({test_case(941, "Scaled on the Grid", s.page(), steps)}))}),
                       unique_user("grid-scale"), Json(R"({"platform": "linux"})")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(9401).size() >= 3; })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(9401)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}))
      << s.output();
  EXPECT_EQ(s.count_in_output("✅ Remote driver created successfully"), 1u) << s.output();
  EXPECT_EQ(s.count_in_output("Timeout was reached"), 0u) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

INSTANTIATE_TEST_SUITE_P(Scales, GridAtAnySleepScale, ::testing::Values("0", "0.001"),
                         [](const auto& scale) { return std::string(scale.param) == "0" ? "Zero" : "OneThousandth"; });

// The file-upload step on a Grid's browser: the downloaded file is sent to
// the node first and the node's path is typed, which the page then reads.
TEST(Grid, AnUploadReachesTheGridsBrowserThroughItsNode) {
  const std::string hub = grid_url();
  ASSERT_FALSE(hub.empty()) << "no Grid: the test needs the grid fixture";
  AgentSession s(false, {{"SELENIUM_HUB_URL", hub}, {"KORVANE_DEFAULT_PLATFORM", "remote"}},
                 testing::source_dir() / "tests" / "pages" / "browser", {"--backend-mode"});
  START_SESSION(s);
  const std::string url = s.backend().serve_file("/dl/grid-note.txt", {"Grid upload", "text/plain"});
  const std::string code =
      "seleniumHelper.file_upload(stepId=\"9301\", by=\"id\", value=\"file\", step_name=\"Upload\", "
      "successMessage=\"ok\", errorMessage=\"bad\", actionParams=None, file_url=\"" + url + "\")\n"
      "chosen = driver.execute_script(\"const f = document.getElementById('file').files[0]; "
      "return f ? f.name + '|' + f.size : 'none'\")\n"
      "assert chosen.endswith('grid-note.txt|11'), chosen\n";
  s.push(test_case_request(test_case(930, "Upload on the Grid", s.page("forms.html"), Json::array({python_step(9301, 1, code)})),
                           unique_user("grid-upload")));
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), std::vector<std::string>{"COMPLETED"}) << s.output();
  // What was typed is the node's copy, not the file the agent downloaded.
  const std::regex downloaded("Dosya başarıyla geçici olarak indirildi: '([^']+)'");
  const std::regex typed("Geçici dosya yolu elemente gönderiliyor: id='file' -> '([^']+)'");
  std::smatch d, t;
  const std::string out = s.output();
  ASSERT_TRUE(std::regex_search(out, d, downloaded)) << out;
  ASSERT_TRUE(std::regex_search(out, t, typed)) << out;
  EXPECT_NE(d[1].str(), t[1].str());
  EXPECT_NE(t[1].str().find("grid-note.txt"), std::string::npos) << t[1].str();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// A socket that is listened on and never accepted: connections complete in
// the backlog and nothing ever answers, as a hub behind a dead route.
class BlackHole {
 public:
  BlackHole() : fd_(testing::loopback_listener(64, port_)) {}
  ~BlackHole() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_;
};

// A hub that cannot give a session fails the attempt with what went wrong,
// and the agent goes on serving requests.
TEST(Grid, AHubThatGivesNoSessionFailsTheAttemptAndTheAgentGoesOn) {
  const std::string body =
      R"({"value": {"error": "session not created", "message": "Could not start a new session. No nodes support )"
      R"(the capabilities in the request", "stacktrace": ""}})";
  testing::CannedHttpPeer refusing([&] {
    return "HTTP/1.1 500 Server Error\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
  BlackHole silent;
  const struct {
    const char* name;
    std::string hub;
    std::string error;  // in "❌ Failed to create remote driver: …"
  } rows[] = {
      {"nobody listening", "http://127.0.0.1:" + std::to_string(testing::closed_port()), "Couldn't connect"},
      {"session not created", refusing.base() + "/wd/hub", "Could not start a new session. No nodes support the capabilities"},
      // KORVANE_HUB_SESSION_TIMEOUT 1 s: below the limit's floor, so as set.
      {"a hub that never answers", silent.url(), "Timeout was reached"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentSession s(false,
                   {{"SELENIUM_HUB_URL", row.hub},
                    {"KORVANE_DEFAULT_PLATFORM", "remote"},
                    {"KORVANE_HUB_SESSION_TIMEOUT", "1"}},
                   {}, {"--backend-mode"});
    START_SESSION(s);
    for (std::size_t n = 1; n <= 2; ++n) {
      s.push(test_case_request(typing_case(920 + static_cast<int>(n), s.page(), 2), unique_user("grid-fault")));
      ASSERT_TRUE(s.wait_until([&] { return s.count_in_output("--- Test Case FAILED on attempt #1") >= n; }))
          << s.output();
    }
    EXPECT_NE(s.output().find("❌ Failed to create remote driver: "), std::string::npos) << s.output();
    EXPECT_NE(s.output().find(row.error), std::string::npos) << s.output();
    EXPECT_EQ(s.finish(), 0) << s.output();
  }
}

}  // namespace
}  // namespace korvane::e2e
