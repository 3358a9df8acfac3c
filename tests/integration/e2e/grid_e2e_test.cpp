// A backend-mode agent on a real Selenium Grid (the `grid` fixture: the
// Grid's own jar, standalone, two slots on the local Chromium): suites and
// single test cases run their steps in the Grid's browsers, and more runs
// than slots wait in the Grid's queue instead of failing.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane::e2e {
namespace {

std::string grid_url() {
  const char* build = std::getenv("KORVANE_BUILD_DIR");
  std::ifstream in(std::string(build ? build : ".") + "/grid/port");
  int port = 0;
  in >> port;
  return port > 0 ? "http://127.0.0.1:" + std::to_string(port) : std::string();
}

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

}  // namespace
}  // namespace korvane::e2e
