// Step code's driver in agent mode: the real agent program, pushed a suite
// over the link, runs one python step of everyday selenium idioms in its
// visible Chromium; then a step that quits the session, and the next run
// still works in the same browser.

#include "integration/browser/step_idioms.hpp"
#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/requests.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace korvane::e2e {
namespace {

std::string user_name(const std::string& stem) { return "e2e-" + stem + "-" + std::to_string(::getpid()); }

std::string step_status(AgentSession& s, std::int64_t step_id, std::string* log) {
  for (const auto& d : s.backend().test_log_details()) {
    const Json& sid = d["testStepId"];
    if (sid == step_id || sid == std::to_string(step_id)) {
      *log = d.value("log", std::string());
      return d.value("status", std::string());
    }
  }
  return "";
}

// One single-case suite of python steps, each with its code bound by the suite.
Json python_suite(std::int64_t id, const std::string& page_url, const std::vector<std::string>& codes) {
  Json steps = Json::array(), bindings = Json::array();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::int64_t step_id = id * 10 + static_cast<std::int64_t>(i) + 1;
    steps.push_back(python_step(step_id, static_cast<std::int64_t>(i) + 1, "unused"));
    bindings.push_back(binding(step_id, id, id, step_id, "code", codes[i]));
  }
  return suite(id, Json::array({test_case(id, "Step driver", page_url, steps)}), bindings);
}

TEST(EndToEndStepDriver, EverydayIdiomsWorkAndQuittingLeavesTheBrowserToTheRun) {
  AgentSession s(false, {}, testing::source_dir() / "tests" / "pages");
  ASSERT_TRUE(s.subscribed()) << s.output();
  if (!s.pipeline_loaded()) GTEST_SKIP() << "this agent build runs without the execution pipeline";
  const std::string user = user_name("step-driver");
  const std::string url = s.page("browser/idioms.html");

  s.push(suite_request(1801, Json::array({python_suite(181, url, {testing::step_idioms_code(true)})}), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(1801).size() >= 3; })) << s.output();
  std::string log;
  EXPECT_EQ(step_status(s, 1811, &log), "SUCCESS") << log;
  EXPECT_EQ(statuses(s.logs_of_scheduler(1801)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));

  const std::string afterwards = "self.driver.find_element(By.ID, 'arm').click()";
  s.push(suite_request(1802, Json::array({python_suite(182, url, {"self.driver.quit()", afterwards})}), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(1802).size() >= 3; })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(1802)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  EXPECT_EQ(step_status(s, 1822, &log), "SUCCESS") << log;

  // The next run finds the agent's browser as it was: no new session was needed.
  s.push(suite_request(1803, Json::array({python_suite(183, url, {afterwards})}), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(1803).size() >= 3; })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(1803)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  EXPECT_NE(s.output().find("quitting it from step code is ignored"), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find("Driver session dead, creating new driver"), std::string::npos) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

}  // namespace
}  // namespace korvane::e2e
