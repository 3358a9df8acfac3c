// The agent program with a suite request whose case holds a JMeter step: the
// reference backend pushes it over the link, the agent generates and runs the
// script, and the stand-in jmeter (tests/fixtures/jmeter) loads the backend.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/requests.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Follows one step id, 9701, through the whole chain: the request carries it, the detail records
// are filtered by it, and the report link must contain it as "step_9701_".
TEST(JmeterAgent, SuiteWithAJmeterStepReportsTheRunAndItsReportLink) {
  // The process id keeps test programs running side by side apart; the removal on the next line
  // clears what an earlier process with the same id left behind.
  const fs::path root = fs::temp_directory_path() / ("korvane-jmeter-agent-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home/bin");
  fs::create_symlink(testing::source_dir() / "tests/fixtures/jmeter/jmeter", root / "home/bin/jmeter");
  const std::string base = "https://reports.test.invalid/jmeter_reports";
  AgentSession s(/*with_broker=*/false, {{"JMETER_HOME", (root / "home").string()},
                                         {"JMETER_REPORTS_DIR", (root / "reports").string()},
                                         {"JMETER_REPORT_BASE_URL", base}});
  ASSERT_TRUE(s.subscribed()) << s.output();
  if (!s.pipeline_loaded()) GTEST_SKIP() << "this agent build runs without the execution pipeline";

  devbackend::JmeterPlanShape shape;
  // The plan loads the backend itself, which is why its target_hits() can prove at the end that
  // load was really produced.
  shape.port = s.backend().port();
  s.backend().jmeter_plans().add("agent.jmx", devbackend::jmeter_plan(shape));
  const std::string url = s.backend().http_base_url() + "/jmeter/plans/agent.jmx";
  Json steps = Json::array({step(9701, 1, action(97010, "jmeter", "Yük testi"), {{"plan", url}})});
  s.push(suite_request(9700, Json::array({suite(97, Json::array({test_case(970, "Load", s.page(), steps)}),
                                                Json::array({binding(1, 97, 970, 9701, "plan", url)}))}),
                       "jmeter-agent-user"));

  // The check on logs.front() and logs.back() below needs a non-empty list, which this wait
  // guarantees.
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(9700).size() >= 3; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(9700);
  const auto details = s.details_of_run(logs.front().value("suiteRuntimeId", std::string()));
  // Stays null when no record has the step's id, so a missing record fails the assertion rather
  // than the field reads.
  Json load;
  for (const auto& d : details)
    if (d["testStepId"] == 9701) load = d;
  ASSERT_FALSE(load.is_null()) << s.output();
  EXPECT_EQ(load["status"], "SUCCESS");
  EXPECT_EQ(load["pageName"], "JMeter Test");
  const std::string log = load["log"].get<std::string>();
  // Only the start is compared, because the rest of the run directory's name is not known here.
  EXPECT_TRUE(log.starts_with("--- JMeter Rapor Dosyaları ---\nJMeter Raporu Başarıyla OluşturulduHTML Rapor Linki: " +
                              base + "/step_9701_"))
      << log;
  EXPECT_GT(s.backend().jmeter_plans().target_hits(), 0);
  EXPECT_EQ(logs.back()["status"], "COMPLETED");
  // The session is finished before its home and reports directories are deleted.
  EXPECT_EQ(s.finish(), 0) << s.output();
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::e2e
