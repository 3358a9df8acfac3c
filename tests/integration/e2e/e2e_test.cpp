// The whole road of a request: the reference backend pushes suite and single
// test-case requests to the real agent binary, which generates step scripts,
// runs them against a real Chromium and reports back. What is checked is what
// arrives: run-level and step-level records at the backend, replies on the
// link, log records on the fixture broker, and the agent's own output.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvane::e2e {
namespace {

// ---------------------------------------------------------------- suites

TEST(EndToEnd, OneCaseSuiteRunsItsStepsAndReportsRunningThenCompletedTwice) {
  AgentSession s(/*with_broker=*/true);
  START_SESSION(s);
  const std::string user = unique_user("one-case");
  Json steps = Json::array({type_name_step(5011, 1), click_submit_step(5012, 2), click_submit_step(5013, 3)});
  Json bindings = Json::array({binding(1, 71, 501, 5011, "name", "Ada Lovelace")});
  s.push(suite_request(2001, Json::array({suite(71, Json::array({test_case(501, "Sign up", s.page(), steps)}),
                                                bindings)}),
                       user));

  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(2001).size() >= 3; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(2001);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  const std::string run = suite_run_of(logs);
  EXPECT_EQ(run.size(), 36u) << run;
  for (const auto& r : logs) {
    EXPECT_EQ(r["suiteRuntimeId"], run);
    EXPECT_EQ(r["runtimeId"], logs.front()["runtimeId"]);  // one attempt
    EXPECT_EQ(r["projectId"], 42);
  }
  const auto details = s.details_of_run(run);
  for (std::int64_t step : {5011, 5012, 5013}) EXPECT_TRUE(has_step(details, step, "SUCCESS")) << step;
  for (const auto& d : details) EXPECT_EQ(d["runTimeId"], logs.front()["runtimeId"]);

  // Nothing goes back on the link for a suite request.
  EXPECT_TRUE(s.backend().sent_bodies("/ws/hello").empty());

  // The test-suite logger's records reach the broker with the run's context.
  const auto records = broker_logs_of(user);
  ASSERT_FALSE(records.empty());
  bool configured = false;
  for (const auto& r : records) {
    EXPECT_EQ(r["platform"], "TEST_SUITE");
    EXPECT_EQ(r["logger"], "testsuite");
    if (r.value("message", std::string()).find("Test run configured with: retry_count=0, continue_on_failure=False") !=
        std::string::npos) {
      configured = true;
      EXPECT_EQ(r["testSuiteId"], 71);
    }
  }
  EXPECT_TRUE(configured);
  EXPECT_EQ(s.finish(), 0) << s.output();
}

TEST(EndToEnd, TwoCaseSuiteRunsOneEntryPerCaseUnderOneSuiteRun) {
  AgentSession s;
  START_SESSION(s);
  Json cases = Json::array({test_case(601, "First", s.page(), Json::array({type_name_step(6011, 1)})),
                            test_case(602, "Second", s.page(), Json::array({click_submit_step(6021, 1)}))});
  s.push(suite_request(2002, Json::array({suite(72, cases, Json::array({binding(1, 72, 601, 6011, "name", "Bo")}))}),
                       unique_user("two-cases")));

  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(2002).size() >= 6; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(2002);
  ASSERT_EQ(statuses(logs),
            (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED", "RUNNING", "COMPLETED", "COMPLETED"}));
  const std::string run = suite_run_of(logs);
  for (const auto& r : logs) EXPECT_EQ(r["suiteRuntimeId"], run);
  // Each entry is its own attempt.
  EXPECT_EQ(logs[0]["runtimeId"], logs[2]["runtimeId"]);
  EXPECT_EQ(logs[3]["runtimeId"], logs[5]["runtimeId"]);
  EXPECT_NE(logs[0]["runtimeId"], logs[3]["runtimeId"]);
  const auto details = s.details_of_run(run);
  EXPECT_TRUE(has_step(details, 6011, "SUCCESS"));
  EXPECT_TRUE(has_step(details, 6021, "SUCCESS"));
  EXPECT_EQ(s.finish(), 0) << s.output();
}

struct RetryCase {
  const char* name;
  const char* preferences;
  bool second_case_runs;
};

class FailingCaseRetried : public ::testing::TestWithParam<RetryCase> {};

TEST_P(FailingCaseRetried, TwoAttemptsFailWithOnePauseAndTheRestFollowsTheFlag) {
  const RetryCase c = GetParam();
  AgentSession s;
  START_SESSION(s);
  Json cases = Json::array({test_case(701, "Fails", s.page(), Json::array({click_missing_step(7011, 1)})),
                            test_case(702, "Passes", s.page(), Json::array({click_submit_step(7021, 1)}))});
  s.push(suite_request(2003, Json::array({suite(73, cases)}), unique_user("retry"), c.preferences));

  const std::size_t expected = c.second_case_runs ? 7 : 4;
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(2003).size() >= expected; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(2003);
  std::vector<std::string> want{"RUNNING", "FAILED", "RUNNING", "FAILED"};
  if (c.second_case_runs) want.insert(want.end(), {"RUNNING", "COMPLETED", "COMPLETED"});
  ASSERT_EQ(statuses(logs), want) << s.output();
  EXPECT_NE(logs[0]["runtimeId"], logs[2]["runtimeId"]);  // a retry is a new attempt
  EXPECT_EQ(logs[0]["runtimeId"], logs[1]["runtimeId"]);

  const auto details = s.details_of_run(suite_run_of(logs));
  std::size_t failed_clicks = 0;
  for (const auto& d : details)
    if (has_step(std::vector<Json>{d}, 7011, "ERROR")) ++failed_clicks;
  EXPECT_EQ(failed_clicks, 2u);
  EXPECT_EQ(has_step(details, 7021, "SUCCESS"), c.second_case_runs);

  const std::string out = s.output();
  // The "testsuite" logger writes to standard output and its records also
  // reach the root handler on standard error: each line shows up twice.
  EXPECT_EQ(s.count_in_output("Waiting for a moment before retrying..."), 2u) << out;
  EXPECT_EQ(s.count_in_output("--- RETRYING Test Case (Attempt #2) ---"), 2u);
  EXPECT_EQ(out.find("All 2 attempts for the test case have failed. Stopping execution of the suite.") !=
                std::string::npos,
            !c.second_case_runs);
  EXPECT_EQ(s.finish(), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(ContinueOnFailure, FailingCaseRetried,
                         ::testing::Values(RetryCase{"absent", R"({"retry_count": 1})", false},
                                           RetryCase{"true", R"({"retry_count": "1", "continue_on_failure": true})",
                                                     true}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------ single test cases

TEST(EndToEnd, SingleTestCaseIsAnsweredFirstAndPostsExactlyOneCompleted) {
  AgentSession s;
  START_SESSION(s);
  const std::string user = unique_user("single");
  s.push(test_case_request(typing_case(801, s.page(), 2), user));

  std::size_t logs_when_replied = 99;
  ASSERT_TRUE(s.wait_until([&] {
    if (s.backend().sent_bodies("/ws/hello").empty()) return false;
    logs_when_replied = s.logs_of_scheduler(0).size();
    return true;
  }));
  EXPECT_EQ(logs_when_replied, 0u) << "the reply waits for nothing";

  const std::string body = s.backend().sent_bodies("/ws/hello").at(0);
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(body.front(), '"');
  EXPECT_EQ(body.back(), '"');
  const Json reply = Json::parse(Json::parse(body).get<std::string>());
  EXPECT_EQ(reply["testCaseId"], 801);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["message"], "Test case executed successfully");
  EXPECT_EQ(reply["username"], user);
  EXPECT_EQ(reply["result"], "COMPLETED");

  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(0);
  ASSERT_EQ(statuses(logs), std::vector<std::string>{"COMPLETED"}) << s.output();
  const auto details = s.details_of_run(suite_run_of(logs));
  EXPECT_TRUE(has_step(details, 80101, "SUCCESS"));
  EXPECT_TRUE(has_step(details, 80102, "SUCCESS"));
  EXPECT_EQ(s.finish(), 0) << s.output();
}

TEST(EndToEnd, RequestSentDuringASuiteRunIsReadOnlyAfterTheRunEnds) {
  AgentSession s;
  START_SESSION(s);
  // A few real steps keep the suite run busy for a while.
  Json steps = Json::array({click_submit_step(9011, 1), click_submit_step(9012, 2), click_submit_step(9013, 3),
                            click_submit_step(9014, 4)});
  s.push(suite_request(2004,
                       Json::array({suite(74, Json::array({test_case(901, "Slow", s.page(), steps)}), Json::array())}),
                       unique_user("busy")));
  s.push(test_case_request(typing_case(902, s.page(), 1), unique_user("waiting")));

  std::size_t suite_logs_when_replied = 0;
  ASSERT_TRUE(s.wait_until([&] {
    if (s.backend().sent_bodies("/ws/hello").empty()) return false;
    suite_logs_when_replied = s.logs_of_scheduler(2004).size();
    return true;
  })) << s.output();
  // The suite's last record (the orchestrator's COMPLETED) came before the reply.
  EXPECT_EQ(suite_logs_when_replied, 3u);
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// The browser's only window is closed in the middle of a case (by the
// author's code, as a user closing the browser would): the next step, a
// click, meets the gone session and still posts its failure record, without
// a screenshot, before the run fails; the next run gets a new browser. In
// agent mode (the one browser kept between runs) and in backend mode.
class BrowserWindowClosedMidRun : public ::testing::TestWithParam<bool> {};

TEST_P(BrowserWindowClosedMidRun, FailsThatRunWithTheStepsRecordAndTheNextRunGetsANewBrowser) {
  const bool backend_mode = GetParam();
  AgentSession s(false, {}, {}, backend_mode ? std::vector<std::string>{"--backend-mode"} : std::vector<std::string>{});
  START_SESSION(s);
  const std::string user = unique_user("closed-window");
  Json steps = Json::array({python_step(13011, 1, "unused"), click_submit_step(13012, 2)});
  Json bindings = Json::array({binding(1, 82, 1301, 13011, "code", "self.driver.close()")});
  s.push(suite_request(3201, Json::array({suite(82, Json::array({test_case(1301, "Closed", s.page(), steps)}), bindings)}),
                       user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(3201).size() >= 2; })) << s.output();
  s.settle();
  EXPECT_EQ(statuses(s.logs_of_scheduler(3201)), (std::vector<std::string>{"RUNNING", "FAILED"})) << s.output();
  const auto details = s.details_of_run(suite_run_of(s.logs_of_scheduler(3201)));
  EXPECT_FALSE(has_step(details, 13012, "SUCCESS"));
  ASSERT_TRUE(has_step(details, 13012, "ERROR")) << s.output();
  for (const auto& d : details) {
    if (!is_step(d, 13012)) continue;
    EXPECT_TRUE(d["log"].get<std::string>().find("tıklanma sırasında hata meydana gelmektedir.") != std::string::npos)
        << d["log"];
    EXPECT_TRUE(d["screenShotPath"].is_null()) << d.dump();
  }
  EXPECT_NE(s.output().find("tıklanma sırasında hata meydana gelmektedir."), std::string::npos) << s.output();

  s.push(suite_request(3202, Json::array({suite(83, Json::array({test_case(1302, "Afterwards", s.page(),
                                                                           Json::array({click_submit_step(13021, 1)}))}))}),
                       user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(3202).size() >= 3; })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(3202)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  EXPECT_TRUE(has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(3202))), 13021, "SUCCESS"));
  if (!backend_mode) EXPECT_NE(s.output().find("Agent mode: Driver session dead, creating new driver"), std::string::npos);
  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_EQ(s.backend().links_opened(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, BrowserWindowClosedMidRun, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "BackendMode" : "AgentMode"); });

// ------------------------------------------------------------ exit and environment

// The backend closes the link while single test cases still run: the agent
// gives them a bounded time, ends with status 0 without crashing, and leaves
// no driver program behind. Done three times, as exit races show only now
// and then.
TEST(EndToEnd, LinkClosedWhileSingleCasesRunEndsCleanlyWithNoDriverLeft) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    AgentSession s;
    START_SESSION(s);
    for (const std::int64_t id : {1401, 1402}) {
      const Json steps = Json::array({python_step(id * 10 + 1, 1, "import time\ntime.sleep(5)")});
      s.push(test_case_request(test_case(id, "Sleeper", s.page(), steps), unique_user("exit")));
    }
    ASSERT_TRUE(s.wait_until([&] { return s.count_in_output("Job starting") >= 2; })) << s.output();
    ASSERT_TRUE(s.wait_until([&] { return !children_of(s.agent_pid(), live_processes("chromedriver")).empty(); }))
        << s.output();
    const auto drivers = children_of(s.agent_pid(), live_processes("chromedriver"));
    EXPECT_EQ(s.finish(), 0) << s.output();
    EXPECT_NE(s.output().find("Job abandoned while running: "), std::string::npos) << s.output();
    const auto still = live_processes("chromedriver");
    for (const pid_t pid : drivers) EXPECT_FALSE(still.contains(pid)) << "chromedriver " << pid << " outlived the agent";
    // Also a driver the waiting case started after the first run's driver was
    // stopped: the one that used to outlive the agent now and then.
    const auto left = left_running(s.home());
    EXPECT_TRUE(left.empty()) << command_lines(left);
  }
}

// Start-up prepares the environment before the interpreter copies it, so the
// author's code sees what start-up set; a failing run reports the error's
// own text, without the Python type in front.
TEST(EndToEnd, PythonStepsSeeThePreparedEnvironmentAndFailuresShowTheErrorText) {
  AgentSession s;
  START_SESSION(s);
  const std::string user = unique_user("environ");
  // The session's environment leaves KORVANE_AGENT_MODE out; start-up sets it.
  const std::string check =
      "import os\nif os.environ.get('KORVANE_AGENT_MODE') != 'true': raise ValueError('agent mode not visible')";
  s.push(test_case_request(test_case(1501, "Environment", s.page(), Json::array({python_step(15011, 1, check)})), user));
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), std::vector<std::string>{"COMPLETED"}) << s.output();

  s.push(test_case_request(
      test_case(1502, "Failing", s.page(), Json::array({python_step(15021, 1, "raise ValueError('kaboom')")})), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() >= 2; })) << s.output();
  EXPECT_TRUE(s.wait_for_output("--- Test Case FAILED on attempt #1. Error: kaboom ---")) << s.output();
  EXPECT_NE(s.output().find("Exception during test case execution: kaboom"), std::string::npos) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// Step code finds the same names alone and in a suite: the runtime as
// `self` and `seleniumHelper`, the step driver as `driver` and `self.driver`.
TEST(EndToEnd, PythonStepCodeRunsTheSameAloneAndInASuite) {
  AgentSession s;
  START_SESSION(s);
  const std::string user = unique_user("names");
  const std::string code =
      "assert self is seleniumHelper, 'two runtimes'\n"
      "title = driver.title\n"
      "assert title and title == self.driver.title == seleniumHelper.driver.title, title\n"
      "assert [f.title for f in [driver]] == [title]";
  s.push(test_case_request(test_case(1551, "Alone", s.page(), Json::array({python_step(15511, 1, code)})), user));
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), std::vector<std::string>{"COMPLETED"}) << s.output();

  const Json in_suite = suite(155, Json::array({test_case(1552, "In a suite", s.page(), Json::array({python_step(15521, 1, "unused")}))}),
                              Json::array({binding(1, 155, 1552, 15521, "code", code)}));
  s.push(suite_request(1550, Json::array({in_suite}), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(1550).size() >= 3; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(1550);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"})) << s.output();
  EXPECT_TRUE(has_step(s.details_of_run(suite_run_of(logs)), 15521, "SUCCESS")) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// A hover written alone as in a suite, and a type the runtime has no
// operation for stopping the run at that step instead of being skipped.
TEST(EndToEnd, ElementStepsBehaveAloneAsInASuiteAndAnUnknownTypeFailsTheRunThere) {
  AgentSession s;
  START_SESSION(s);
  const std::string user = unique_user("types");
  const auto on_submit = [](std::int64_t id, std::int64_t order, const std::string& type) {
    return step(id, order,
                action(id * 10, type, "Element " + type, Json::array({locator(id * 100, "ID", "submit", id * 10, "button")})));
  };
  s.push(test_case_request(
      test_case(1601, "Alone", s.page(), Json::array({on_submit(16011, 1, "hover"), click_submit_step(16012, 2)})), user));
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  s.settle();
  const auto alone = s.logs_of_scheduler(0);
  ASSERT_EQ(statuses(alone), std::vector<std::string>{"COMPLETED"}) << s.output();
  EXPECT_TRUE(has_step(s.details_of_run(suite_run_of(alone)), 16011, "SUCCESS")) << s.output();

  Json steps = Json::array({on_submit(16021, 1, "hover"), on_submit(16022, 2, "double click"), click_submit_step(16023, 3)});
  s.push(suite_request(2010, Json::array({suite(76, Json::array({test_case(1602, "In a suite", s.page(), steps)}))}),
                       user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(2010).size() >= 2; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(2010);
  EXPECT_EQ(statuses(logs).at(1), "FAILED") << s.output();
  const auto details = s.details_of_run(suite_run_of(logs));
  EXPECT_TRUE(has_step(details, 16021, "SUCCESS"));
  for (const auto& d : details) EXPECT_FALSE(is_step(d, 16023)) << "ran past the unknown step";
  EXPECT_TRUE(s.wait_for_output("Unsupported action type 'double click' in step 16022")) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// A tester who wants no fixed pauses sets the sleep scale to 0 (or nearly):
// the pauses and step waits go, but the safety limits (attempt deadline,
// link idle time and ping) keep their floors, so a suite, a single case and
// a second suite after a quiet second all run to the end on one link.
class AnySleepScale : public ::testing::TestWithParam<const char*> {};

TEST_P(AnySleepScale, RunsSuitesAndSingleCasesToTheEndOnOneLink) {
  AgentSession s(false, {{"KORVANE_SLEEP_SCALE", GetParam()}});
  START_SESSION(s);
  const std::string user = unique_user("scale");
  Json steps = Json::array({type_name_step(5811, 1), click_submit_step(5812, 2)});
  s.push(suite_request(2081, Json::array({suite(81, Json::array({test_case(581, "Scaled", s.page(), steps)}))}), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(2081).size() >= 3; })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(2081)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}))
      << s.output();

  std::this_thread::sleep_for(1s);
  s.push(test_case_request(typing_case(582, s.page(), 2), user));
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), std::vector<std::string>{"COMPLETED"}) << s.output();

  std::this_thread::sleep_for(1s);
  s.push(suite_request(2082, Json::array({suite(82, Json::array({test_case(583, "Again", s.page(), steps)}))}), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(2082).size() >= 3; })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(2082)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}))
      << s.output();
  EXPECT_EQ(s.count_in_output("(KORVANE_ATTEMPT_TIMEOUT) has passed"), 0u) << s.output();
  EXPECT_EQ(s.count_in_output("Connection lost"), 0u) << s.output();
  EXPECT_EQ(s.backend().links_opened(), 1);
  EXPECT_EQ(s.finish(), 0) << s.output();
}

INSTANTIATE_TEST_SUITE_P(Scales, AnySleepScale, ::testing::Values("0", "0.001"),
                         [](const auto& scale) { return std::string(scale.param) == "0" ? "Zero" : "OneThousandth"; });

// An endless attempt is stopped at its deadline (10 s: below the deadline's
// floor, so as set whatever the scale) and the agent serves the next request
// with a fresh browser.
TEST(EndToEnd, AnEndlessAttemptIsStoppedAtItsDeadlineAndTheNextRunGetsABrowser) {
  AgentSession s(false, {{"KORVANE_ATTEMPT_TIMEOUT", "10"}});
  START_SESSION(s);
  const std::string user = unique_user("deadline");
  struct Endless {
    const char* name;
    const char* code;
  };
  const Endless cases[] = {
      {"sleeps", "import time\ntime.sleep(3600)"},
      {"loops and swallows exceptions", "exec('while True:\\n    try:\\n        x = 1\\n    except Exception:\\n        pass')"},
      {"waits in the browser", "driver.execute_async_script('setTimeout(arguments[0], 3600000)')"},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.push(test_case_request(test_case(1700 + static_cast<std::int64_t>(runs), c.name, s.page(),
                                       Json::array({python_step(17001 + static_cast<std::int64_t>(runs), 1, c.code)})),
                             user));
    ++runs;
    ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() >= runs; })) << s.output();
    EXPECT_EQ(statuses(s.logs_of_scheduler(0)).back(), "FAILED") << s.output();
  }
  EXPECT_GE(s.count_in_output("stopped: its deadline of 10 s (KORVANE_ATTEMPT_TIMEOUT) has passed ---"), runs)
      << s.output();

  s.push(test_case_request(typing_case(1799, s.page(), 2), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() > runs; })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)).back(), "COMPLETED") << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// -------------------------------------------------------------- bad input

TEST(EndToEnd, RequestsMissingRequiredMembersAreDroppedAndTheLinkStaysUp) {
  // Runs with or without the execution pipeline: only the handlers' checks matter here.
  AgentSession s;
  ASSERT_TRUE(s.subscribed()) << s.output();
  Json no_scheduler = suite_request(1, Json::array({suite(75, Json::array())}), unique_user("bad"));
  no_scheduler.erase("schedulerId");
  s.push(no_scheduler);
  s.push(Json{{"type", "test_case_execution_request"}, {"username", "nobody"}});
  s.push(Json{{"type", "test_case_execution_request"}, {"testCase", nullptr}});
  const std::string user = unique_user("after-bad");
  s.push(test_case_request(typing_case(1001, s.page(), 1), user));

  ASSERT_TRUE(s.wait_until([&] { return !s.backend().sent_bodies("/ws/hello").empty(); })) << s.output();
  s.settle(2s);
  const auto replies = s.backend().sent_bodies("/ws/hello");
  ASSERT_EQ(replies.size(), 1u) << "only the valid request is answered";
  const Json reply = Json::parse(Json::parse(replies[0]).get<std::string>());
  EXPECT_EQ(reply["username"], user);
  if (s.pipeline_loaded()) {
    EXPECT_EQ(reply["result"], "COMPLETED");
  } else {
    EXPECT_EQ(reply["message"].get<std::string>().rfind("Import error: ", 0), 0u) << reply.dump();
  }
  EXPECT_NE(s.output().find("Missing required data in payload from Java: "), std::string::npos);
  EXPECT_EQ(s.count_in_output("Missing testCase data in payload: "), 2u) << s.output();
  EXPECT_TRUE(s.logs_of_scheduler(1).empty());
  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_EQ(s.backend().links_opened(), 1);
}

TEST(EndToEnd, BadSuiteDataIsLoggedAndLaterRequestsStillRun) {
  AgentSession s;
  START_SESSION(s);
  const std::string user = unique_user("bad-suites");
  auto one_case = [&](std::int64_t suite_id, std::int64_t case_id) {
    return suite(suite_id, Json::array({test_case(case_id, "Case", s.page(), Json::array({click_submit_step(case_id * 10 + 1, 1)}))}));
  };
  // The third step's action lacks its name: the whole list is refused.
  Json broken = one_case(76, 1101);
  Json bad_step = click_submit_step(11013, 3);
  bad_step["actionDTO"].erase("actionName");
  broken["caseList"][0]["stepList"].push_back(bad_step);
  s.push(suite_request(3001, Json::array({broken}), user));
  s.push(suite_request(3002, Json::array({one_case(77, 1201)}), user, "{"));   // preferences not JSON
  s.push(suite_request(3003, Json::array(), user));                           // no suites at all
  s.push(suite_request(3004, Json::array({suite(78, Json::array())}), user));  // a suite without cases
  s.push(suite_request(3005, Json::array({one_case(79, 1301)}), user, R"({"retry_count": 0})"));

  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(3005).size() >= 3; })) << s.output();
  s.settle();
  const std::string out = s.output();
  EXPECT_TRUE(s.logs_of_scheduler(3001).empty());
  EXPECT_NE(out.find("actionName"), std::string::npos) << "the validation error names the field";
  EXPECT_NE(out.find("Could not parse pipeline_preferences_json string."), std::string::npos);
  EXPECT_EQ(statuses(s.logs_of_scheduler(3002)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  EXPECT_TRUE(s.logs_of_scheduler(3003).empty());
  EXPECT_NE(out.find("Received empty test_suites_data. Aborting."), std::string::npos);
  // Preamble and run-level lines only.
  EXPECT_EQ(statuses(s.logs_of_scheduler(3004)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  EXPECT_EQ(statuses(s.logs_of_scheduler(3005)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  EXPECT_EQ(s.finish(), 0) << out;
  EXPECT_EQ(s.backend().links_opened(), 1);
}

TEST(EndToEnd, FailingRestEndpointsDoNotStopTheRunOrTheLink) {
  AgentSession s;
  START_SESSION(s);
  const std::string user = unique_user("rest-faults");
  devbackend::Fault server_error;
  server_error.status = 500;
  s.backend().set_fault("/api/test-logs/detail/save", server_error);
  devbackend::Fault dropped;
  dropped.drop_connection = true;
  s.backend().set_fault("/api/test-logs/save", dropped);

  Json steps = Json::array({type_name_step(12011, 1), click_submit_step(12012, 2)});
  s.push(suite_request(3101, Json::array({suite(80, Json::array({test_case(1201, "Faulty", s.page(), steps)}))}),
                       user));
  // The run goes through all its posts although none is accepted.
  ASSERT_TRUE(s.wait_until([&] { return s.backend().rest_requests("/api/test-logs/save").size() >= 3; }))
      << s.output();
  s.settle();
  EXPECT_TRUE(s.logs_of_scheduler(3101).empty());
  EXPECT_GE(s.backend().rest_requests("/api/test-logs/detail/save").size(), 2u);

  s.backend().clear_faults();
  s.push(suite_request(3102, Json::array({suite(81, Json::array({test_case(1202, "Healthy", s.page(), steps)}))}),
                       user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(3102).size() >= 3; })) << s.output();
  EXPECT_EQ(statuses(s.logs_of_scheduler(3102)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}));
  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_EQ(s.backend().links_opened(), 1);
}

}  // namespace
}  // namespace korvane::e2e
