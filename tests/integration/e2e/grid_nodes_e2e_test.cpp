// A backend-mode agent on a Grid of a hub and two nodes (the `grid_nodes`
// fixture): the distributed path (router, distributor, queue, nodes that
// registered over the event bus) and what the agent does when a node dies
// under a step, when the whole Grid restarts between runs and when the hub
// has no node left. Each node has one slot and runs in a mount namespace of
// its own where the agent's download folder is an empty tmpfs, as a node on
// another machine cannot see the agent's disk. The tests run in order and
// each leaves the hub with both nodes up.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"
#include "support/grid_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

fs::path state_dir() {
  const char* build = std::getenv("KORVANE_BUILD_DIR");
  return fs::path(build ? build : ".") / "grid-distributed";
}

std::string hub_url() { return korvane::testing::grid_hub_url("grid-distributed"); }

/// Runs the fixture's role.sh (start, stop, wait, busy) and gives its output.
std::string grid(const std::string& arguments) {
  const fs::path script = testing::source_dir() / "tests" / "fixtures" / "grid" / "role.sh";
  const std::string command = "'" + script.string() + "' '" + state_dir().string() + "' " + arguments + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << out;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::size_t sessions_created_by(const std::string& node) {
  std::ifstream in(state_dir() / (node + ".log"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  std::size_t n = 0;
  for (auto at = log.find("Session created by the Node"); at != std::string::npos;
       at = log.find("Session created by the Node", at + 1))
    ++n;
  return n;
}

/// The settings of a backend-mode agent whose every run goes to the hub.
std::map<std::string, std::string> on_the_hub(const std::string& hub) {
  return {{"SELENIUM_HUB_URL", hub},
          {"KORVANE_DEFAULT_PLATFORM", "remote"},
          {"KORVANE_DOWNLOAD_DIR", (state_dir() / "downloads").string()}};
}

#define REQUIRE_GRID(hub) \
  ASSERT_FALSE((hub).empty()) << "no Grid: the test needs the grid_nodes fixture"

// A suite whose steps type, click, upload and check, on the hub's nodes. The
// uploaded file is sent to the node, which cannot see the agent's copy.
TEST(GridNodes, ASuiteRunsOnTheNodesAndAnUploadReachesANodeThatCannotSeeTheAgentsDisk) {
  const std::string hub = hub_url();
  REQUIRE_GRID(hub);
  EXPECT_TRUE(fs::exists(state_dir() / "hidden")) << "the nodes share the agent's mounts here";
  // The hub's address as older clients write it, with "/wd/hub".
  AgentSession s(false, on_the_hub(hub + "/wd/hub"), {}, {"--backend-mode"});
  START_SESSION(s);
  std::ifstream page_file(testing::source_dir() / "tests" / "pages" / "browser" / "forms.html");
  std::stringstream page;
  page << page_file.rdbuf();
  const std::string forms = s.backend().serve_file("/grid/forms.html", {page.str(), "text/html"});
  const std::string note = s.backend().serve_file("/dl/node-note.txt", {"from the agent", "text/plain"});

  const Json sign_up = test_case(951, "Sign up", s.page(), Json::array({type_name_step(9511, 1), click_submit_step(9512, 2)}));
  const Json upload = test_case(
      952, "Upload", forms,
      Json::array({step(9521, 1, action(95210, "fileupload", "Choose the note", Json::array({locator(952100, "ID", "file", 95210)})),
                        {{"file", ""}}),
                   python_step(9522, 2, "unused")}));
  const std::string check =
      "chosen = self.driver.execute_script(\"const f = document.getElementById('file').files[0]; "
      "return f ? f.name + '|' + f.size : 'none'\")\n"
      "assert chosen.endswith('node-note.txt|14'), chosen";
  const Json bindings = Json::array({binding(1, 95, 951, 9511, "name", "Ada"), binding(2, 95, 952, 9521, "file", note),
                                     binding(3, 95, 952, 9522, "code", check)});
  s.push(suite_request(9501, Json::array({suite(95, Json::array({sign_up, upload}), bindings)}), unique_user("nodes"),
                       Json(R"({"platform": "linux"})")));
  // Both cases to their end: the second waits for a node's slot, which a
  // loaded machine frees late, while the first case's records already count
  // 3. An attempt's lines cannot be counted for it: some of them appear both
  // on the agent's standard output and in its log, so the first attempt's
  // end counted twice and the checks below ran before the second case had
  // its session. Its steps' records say it has run.
  const auto second_case_ran = [&] {
    const auto logs = s.logs_of_scheduler(9501);
    if (logs.size() < 3) return false;
    const auto details = s.details_of_run(suite_run_of(logs));
    const auto reported = [&](std::int64_t id) {
      return std::any_of(details.begin(), details.end(), [&](const Json& d) { return is_step(d, id); });
    };
    return reported(9521) && reported(9522);
  };
  ASSERT_TRUE(s.wait_until(second_case_ran, std::chrono::seconds(180))) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(9501);
  EXPECT_EQ(statuses(logs).back(), "COMPLETED") << s.output();
  const auto details = s.details_of_run(suite_run_of(logs));
  for (const std::int64_t id : {9511, 9512, 9521, 9522})
    EXPECT_TRUE(has_step(details, id, "SUCCESS")) << id << "\n" << step_lines(details) << s.output();
  EXPECT_EQ(s.count_in_output("✅ Remote driver created successfully"), 2u) << "a fresh session for each case";

  // What was typed is the node's copy: the agent's path does not exist there.
  const std::regex typed("Geçici dosya yolu elemente gönderiliyor: id='file' -> '([^']+)'");
  std::smatch t;
  const std::string out = s.output();
  ASSERT_TRUE(std::regex_search(out, t, typed)) << out;
  EXPECT_NE(t[1].str().rfind((state_dir() / "downloads").string(), 0), 0u) << t[1].str();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// A node that dies under a step fails that attempt; the retry's new session
// comes from the other node and the run completes there.
TEST(GridNodes, ANodeKilledMidStepFailsTheAttemptAndTheRetryRunsOnTheOtherNode) {
  const std::string hub = hub_url();
  REQUIRE_GRID(hub);
  AgentSession s(false, on_the_hub(hub), {}, {"--backend-mode"});
  START_SESSION(s);
  const fs::path gate = s.home() / "node-gone";
  s.push(suite_request(9601, Json::array({pausing_suite(96, 961, s.page(), gate_code(gate))}), unique_user("node-killed"),
                       Json(R"({"platform": "linux", "retry_count": 1})")));
  ASSERT_TRUE(s.wait_until([&] { return has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(9601))), 9611, "SUCCESS"); }))
      << s.output();
  const std::string doomed = grid("busy");
  ASSERT_TRUE(doomed == "node1" || doomed == "node2") << doomed;
  const std::string survivor = doomed == "node1" ? "node2" : "node1";
  const std::size_t before = sessions_created_by(survivor);
  grid("stop " + doomed);
  std::ofstream(gate).put('\n');

  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(9601).size() >= 5; }, std::chrono::seconds(180)))
      << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(9601);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "FAILED", "RUNNING", "COMPLETED", "COMPLETED"}))
      << s.output();
  EXPECT_NE(s.output().find("--- RETRYING Test Case (Attempt #2) ---"), std::string::npos) << s.output();
  EXPECT_EQ(sessions_created_by(survivor), before + 1) << "the retry's session is the surviving node's";
  EXPECT_EQ(s.finish(), 0) << s.output();

  grid("start " + doomed);
  grid("wait 2");
}

// Every attempt asks the hub for a new session, so a Grid restarted between
// two runs serves the second one as it served the first.
TEST(GridNodes, AGridRestartedBetweenRunsServesTheNextRun) {
  const std::string hub = hub_url();
  REQUIRE_GRID(hub);
  AgentSession s(false, on_the_hub(hub), {}, {"--backend-mode"});
  START_SESSION(s);
  s.push(test_case_request(typing_case(971, s.page(), 2), unique_user("grid-restart")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() >= 1; }, std::chrono::seconds(120))) << s.output();

  grid("stop hub node1 node2");
  grid("start hub node1 node2");
  grid("wait 2");
  s.push(test_case_request(typing_case(972, s.page(), 2), unique_user("grid-restart")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() >= 2; }, std::chrono::seconds(120))) << s.output();
  s.settle();
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), (std::vector<std::string>{"COMPLETED", "COMPLETED"})) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// A hub with no node keeps the request in its queue until its time-out (30 s
// in the fixture) and answers with its message; the attempt fails with it and
// the agent serves the next run once nodes are back.
TEST(GridNodes, AHubWithoutNodesTimesTheAttemptOutWithTheGridsMessageAndTheAgentGoesOn) {
  const std::string hub = hub_url();
  REQUIRE_GRID(hub);
  AgentSession s(false, on_the_hub(hub), {}, {"--backend-mode"});
  START_SESSION(s);
  grid("stop node1 node2");
  grid("wait 0");
  s.push(test_case_request(typing_case(981, s.page(), 2), unique_user("grid-empty")));
  ASSERT_TRUE(s.wait_until([&] { return s.count_in_output("--- Test Case FAILED on attempt #1") >= 1; },
                           std::chrono::seconds(120)))
      << s.output();
  EXPECT_NE(s.output().find("❌ Failed to create remote driver: "), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("New session request timed out"), std::string::npos) << s.output();

  grid("start node1 node2");
  grid("wait 2");
  s.push(test_case_request(typing_case(982, s.page(), 2), unique_user("grid-empty")));
  // An attempt that got no browser sends no run record: this is the first.
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); }, std::chrono::seconds(120)))
      << s.output();
  s.settle();
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), std::vector<std::string>{"COMPLETED"}) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

}  // namespace
}  // namespace korvane::e2e
