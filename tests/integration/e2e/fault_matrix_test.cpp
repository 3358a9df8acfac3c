// Faults from outside, end to end: the real agent binary, a visible Chromium
// under Xvfb, a real broker and the reference backend misbehaving on purpose.
// Each test is one fault. What is checked is what a tester relies on: the
// agent goes on (or ends) as it should, with its own lines, without crashing
// or hanging, leaves no browser behind, and, wherever the backend and the
// broker were healthy, every record of every run arrives exactly once.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::e2e {
namespace {

/// Lines of `text` that start a record of the test-suite logger, without
/// the time stamp (the console and the broker copies are formatted apart).
std::multiset<std::string> suite_log_lines(const std::string& text) {
  static const std::regex start(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - )");
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, start)) out.insert(line.substr(23));
  return out;
}

/// What a session left on a broker: the forwarded log records of some users
/// (and those logged without a user: the REST client and the script
/// generators log on the test-suite logger itself, outside any run's context)
/// and each user's step status messages.
struct BrokerRecords {
  std::multiset<std::string> log_lines;  // first line of each record's "message", without the time stamp
  std::map<std::string, std::vector<Json>> status;
};

/// On the shared fixture broker, other test programs (the browser tests, run
/// beside these) post records without a user into the same queue too, each
/// of which would count as one that "reached the broker twice or from
/// nowhere". With the agent's console lines as `console`, a record
/// without a user counts only when the agent printed its line: one of ours
/// that arrives twice still shows, another program's record is left out.
BrokerRecords drain_broker(int port, const std::set<std::string>& users,
                           const std::multiset<std::string>* console = nullptr) {
  BrokerRecords out;
  for (const auto& body : testing::drain_queue(port, "log_queue")) {
    const auto j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) continue;
    const Json user = j.value("username", Json());
    if (!user.is_null() && !(user.is_string() && users.contains(user.get<std::string>()))) continue;
    const std::string message = j.value("message", std::string());
    std::string line = message.substr(0, message.find('\n')).substr(std::min<std::size_t>(23, message.size()));
    if (user.is_null() && console && !console->contains(line)) continue;
    out.log_lines.insert(std::move(line));
  }
  for (const auto& user : users)
    for (const auto& body : testing::drain_queue(port, user)) out.status[user].push_back(Json::parse(body));
  return out;
}

/// Every record the test-suite logger wrote reached the broker once: no
/// record missing, none twice.
void expect_same_records(const std::multiset<std::string>& console, const std::multiset<std::string>& broker) {
  EXPECT_FALSE(console.empty());
  std::vector<std::string> missing, extra;
  std::set_difference(console.begin(), console.end(), broker.begin(), broker.end(), std::back_inserter(missing));
  std::set_difference(broker.begin(), broker.end(), console.begin(), console.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " records never reached the broker, e.g. " << missing.front();
  EXPECT_TRUE(extra.empty()) << extra.size() << " records reached the broker twice or from nowhere, e.g. "
                             << extra.front();
}

/// No step reported twice in one attempt.
void expect_steps_once(const std::vector<Json>& details) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& d : details)
    EXPECT_TRUE(seen.insert({d["runTimeId"].dump(), d["testStepId"].dump()}).second) << "reported twice: " << d.dump();
}

/// The one chromedriver the agent runs now (agent mode keeps one browser).
pid_t only_driver_of(const AgentSession& s) {
  const auto drivers = children_of(s.agent_pid(), live_processes("chromedriver"));
  return drivers.size() == 1 ? *drivers.begin() : -1;
}

bool gone(const std::set<pid_t>& pids, std::chrono::seconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const auto live = live_processes("");
    bool any = false;
    for (const pid_t p : pids) any = any || live.contains(p);
    if (!any) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

/// A suite of one case: type, hover, click.
Json quick_suite(std::int64_t suite_id, std::int64_t case_id, const std::string& page) {
  const std::int64_t first = case_id * 10;
  Json steps = Json::array({type_name_step(first + 1, 1), hover_name_step(first + 2, 2), click_submit_step(first + 3, 3)});
  return suite(suite_id, Json::array({test_case(case_id, "Quick", page, steps)}),
               Json::array({binding(1, suite_id, case_id, first + 1, "name", "Bo")}));
}

/// Checks a passed one-case suite run: RUNNING, COMPLETED, COMPLETED and
/// every listed step passed, each reported once.
void expect_passed_suite_run(const AgentSession& s, std::int64_t scheduler, const std::vector<std::int64_t>& steps) {
  const auto logs = s.logs_of_scheduler(scheduler);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"})) << s.output();
  const auto details = s.details_of_run(suite_run_of(logs));
  for (const auto id : steps) EXPECT_TRUE(has_step(details, id, "SUCCESS")) << id;
  expect_steps_once(details);
}

/// The hover step's status message, once.
void expect_one_status(const BrokerRecords& broker, const std::string& user, std::int64_t step_id) {
  const auto it = broker.status.find(user);
  ASSERT_TRUE(it != broker.status.end()) << "no status message for " << user;
  ASSERT_EQ(it->second.size(), 1u);
  EXPECT_EQ(it->second[0]["stepId"], std::to_string(step_id));
  EXPECT_EQ(it->second[0]["status"], "SUCCESS");
  EXPECT_EQ(it->second[0]["username"], user);
}

// ------------------------------------------------------------------ link

TEST(FaultMatrix, LinkDroppedDuringASuiteRunLetsTheRunFinishAndTheAgentEnd) {
  AgentSession s(/*with_broker=*/true);
  START_SESSION(s);
  const std::string user = unique_user("link-drop");
  s.push(suite_request(4101, Json::array({pausing_suite(91, 2101, s.page(), sleep_code(3))}), user));
  ASSERT_TRUE(s.wait_until([&] { return has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(4101))), 21011, "SUCCESS"); }))
      << s.output();
  const pid_t driver = only_driver_of(s);
  ASSERT_GT(driver, 0);

  s.backend().close_link(/*normal=*/false);
  EXPECT_EQ(s.finish(), 0) << s.output();
  const std::string out = s.output();
  EXPECT_NE(out.find("Connection closed by the server."), std::string::npos) << out;
  EXPECT_NE(out.find("🔍 Debug: Cleaning up..."), std::string::npos);
  EXPECT_EQ(out.find("Disconnecting..."), std::string::npos) << "nothing is sent on a link that is gone";
  // The run in progress was finished, not cut short.
  expect_passed_suite_run(s, 4101, {21011, 21012, 21013, 21014});
  EXPECT_TRUE(gone({driver}));

  const auto console = suite_log_lines(s.process().out());
  const auto broker = drain_broker(AgentSession::broker_port(), {user}, &console);
  expect_one_status(broker, user, 21013);
  expect_same_records(console, broker.log_lines);
}

// ------------------------------------------------------------------ REST

TEST(FaultMatrix, RestAnswering500ToEverythingLosesThoseRecordsOnlyAndTheNextRunIsWhole) {
  AgentSession s(/*with_broker=*/true);
  START_SESSION(s);
  devbackend::Fault failing;
  failing.status = 500;
  s.backend().set_fault("/api/", failing);
  const std::string first = unique_user("rest-500");
  s.push(suite_request(4201, Json::array({quick_suite(92, 2201, s.page())}), first));
  ASSERT_TRUE(s.wait_until([&] { return s.backend().rest_requests("/api/test-logs/save").size() >= 3; })) << s.output();
  s.settle();
  EXPECT_TRUE(s.backend().test_logs().empty());
  // Each record was offered once: a refused post is not sent again.
  EXPECT_EQ(s.backend().rest_requests("/api/test-logs/save").size(), 3u);
  std::set<std::string> detail_bodies;
  for (const auto& r : s.backend().rest_requests("/api/test-logs/detail/save"))
    EXPECT_TRUE(detail_bodies.insert(r.body).second) << "sent twice: " << r.body;
  EXPECT_GE(detail_bodies.size(), 3u);
  const std::string during = s.process().out();
  EXPECT_EQ(count_of(during, "Log API çağrısı başarısız oldu, response None döndü!"), 3u) << during;
  EXPECT_EQ(count_of(during, "❌ TestLogDetail API Error: "), detail_bodies.size());
  // The run itself went through: its last step was reached and passed.
  EXPECT_NE(during.find("--- Test Case SUCCEEDED on attempt #1 ---"), std::string::npos);

  s.backend().clear_faults();
  const std::string second = unique_user("rest-back");
  s.push(suite_request(4202, Json::array({quick_suite(93, 2202, s.page())}), second));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(4202).size() >= 3; })) << s.output();
  s.settle();
  expect_passed_suite_run(s, 4202, {22021, 22022, 22023});
  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_EQ(s.backend().links_opened(), 1);

  // The broker was healthy all along: both runs' records are there.
  const auto console = suite_log_lines(s.process().out());
  const auto broker = drain_broker(AgentSession::broker_port(), {first, second}, &console);
  expect_one_status(broker, first, 22012);
  expect_one_status(broker, second, 22022);
  expect_same_records(console, broker.log_lines);
}

// ------------------------------------------------------------------ broker

/// A broker node of this test's own (ports, data directory, epmd), so that
/// stopping it disturbs no other test.
class PrivateBroker {
 public:
  PrivateBroker() : dir_("korvane-fault-broker") {
    run("start.sh");
    std::ifstream(dir_.path() / "rabbitmq" / "port") >> port_;
  }
  ~PrivateBroker() { run("stop.sh"); }
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  int port() const { return port_; }
  /// Stops or starts the broker application; the node, its port and its
  /// durable queues stay, as in a broker restart.
  void set_running(bool running) { run("app.sh", running ? " start" : " stop"); }

 private:
  void run(const std::string& script, const std::string& args = "") const {
    const auto path = testing::source_dir() / "tests" / "fixtures" / "rabbitmq" / script;
    const std::string command = "'" + path.string() + "' '" + dir_.path().string() + "'" + args + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  testing::TempDir dir_;
  int port_ = 0;
};

TEST(FaultMatrix, BrokerStoppedDuringARunLosesOnlyThatTimesMessagesAndServesTheNextRunWhole) {
  PrivateBroker broker;
  ASSERT_GT(broker.port(), 0);
  AgentSession s(/*with_broker=*/true, {{"RABBITMQ_PORT", std::to_string(broker.port())}});
  START_SESSION(s);
  const std::string first = unique_user("broker-down");
  testing::TempDir gate_dir("korvane-fault-gate");
  const auto gate = gate_dir.path() / "broker-stopped";
  s.push(suite_request(4301, Json::array({pausing_suite(94, 2301, s.page(), gate_code(gate))}), first));
  ASSERT_TRUE(s.wait_until([&] { return has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(4301))), 23011, "SUCCESS"); }))
      << s.output();
  broker.set_running(false);
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(4301).size() >= 3; })) << s.output();
  s.settle();
  // The backend was healthy: the run is whole there.
  expect_passed_suite_run(s, 4301, {23011, 23012, 23013, 23014});
  // Publishing is the outbox's: a message written just before the broker
  // went away is given up once the stopping broker closes its connection.
  EXPECT_TRUE(s.wait_for_output("[!] RabbitMQ send error: ")) << s.process().out();
  EXPECT_TRUE(s.wait_for_output("[!] Failed to send log to RabbitMQ: ")) << s.process().out();
  // What the outbox still holds is tried again two seconds after a failed
  // connect: once no failure line has come for longer than that, the
  // outage's messages have all met their end before the broker comes back.
  for (std::size_t failures = s.count_in_output("[!] ");;) {
    std::this_thread::sleep_for(3s);
    const std::size_t now = s.count_in_output("[!] ");
    if (now == failures) break;
    failures = now;
  }

  broker.set_running(true);
  const std::size_t mark = s.process().out().size();
  const std::string second = unique_user("broker-back");
  s.push(suite_request(4302, Json::array({quick_suite(95, 2302, s.page())}), second));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(4302).size() >= 3; })) << s.output();
  s.settle();
  expect_passed_suite_run(s, 4302, {23021, 23022, 23023});
  EXPECT_EQ(s.finish(), 0) << s.output();
  const std::string out = s.process().out();
  EXPECT_EQ(out.find("[!] ", mark), std::string::npos) << "a publication failed after the restart: " << out.substr(mark);

  const auto received = drain_broker(broker.port(), {first, second});
  const auto console = suite_log_lines(out);
  const auto console_after = suite_log_lines(out.substr(mark));
  // Records of the outage are lost, none arrives twice, and everything after
  // the restart arrives.
  EXPECT_TRUE(std::includes(console.begin(), console.end(), received.log_lines.begin(), received.log_lines.end()))
      << "a record reached the broker twice";
  EXPECT_LT(received.log_lines.size(), console.size());
  EXPECT_TRUE(std::includes(received.log_lines.begin(), received.log_lines.end(), console_after.begin(), console_after.end()))
      << "a record of the run after the restart is missing";
  EXPECT_GT(received.log_lines.size(), console_after.size()) << "the records from before the stop were kept";
  EXPECT_EQ(received.status.count(first), 0u) << "the first run's hover came during the outage";
  expect_one_status(received, second, 23022);
}

// ------------------------------------------------------------------ browser

TEST(FaultMatrix, ChromedriverKilledDuringAStepFailsThatAttemptAndTheRetryGetsANewBrowser) {
  AgentSession s(/*with_broker=*/true);
  START_SESSION(s);
  const std::string user = unique_user("driver-killed");
  s.push(suite_request(4401, Json::array({pausing_suite(96, 2401, s.page(), sleep_code(3))}), user, R"({"retry_count": 1})"));
  ASSERT_TRUE(s.wait_until([&] { return has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(4401))), 24011, "SUCCESS"); }))
      << s.output();
  const pid_t driver = only_driver_of(s);
  ASSERT_GT(driver, 0);
  const auto browser = children_of(driver, live_processes(""));
  ASSERT_FALSE(browser.empty());
  ::kill(driver, SIGKILL);

  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(4401).size() >= 5; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(4401);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "FAILED", "RUNNING", "COMPLETED", "COMPLETED"}))
      << s.output();
  const auto details = s.details_of_run(suite_run_of(logs));
  expect_steps_once(details);
  std::size_t passed_clicks = 0;
  for (const auto& d : details)
    if (is_step(d, 24014) && d.value("status", std::string()) == "SUCCESS") ++passed_clicks;
  EXPECT_EQ(passed_clicks, 1u) << "the click passes on the retry only";
  const std::string out = s.output();
  EXPECT_NE(out.find("🔄 Agent mode: Driver session dead, creating new driver"), std::string::npos) << out;
  EXPECT_NE(out.find("--- RETRYING Test Case (Attempt #2) ---"), std::string::npos);
  // The browser of the killed driver did not stay open beside the new one.
  EXPECT_TRUE(gone(browser)) << "the killed driver's browser is still running";
  const pid_t second = only_driver_of(s);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, driver);

  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_TRUE(gone({second}));
  // The first attempt's hover met the dead driver while reading the page
  // title: it reports that failure (no screenshot can be taken) before it
  // raises, and the retry's hover passes.
  const auto console = suite_log_lines(s.process().out());
  const auto broker = drain_broker(AgentSession::broker_port(), {user}, &console);
  const auto statuses_of_user = broker.status.find(user);
  ASSERT_TRUE(statuses_of_user != broker.status.end());
  ASSERT_EQ(statuses_of_user->second.size(), 2u);
  for (const auto& m : statuses_of_user->second) EXPECT_EQ(m["stepId"], "24013");
  EXPECT_EQ(statuses_of_user->second[0]["status"], "ERROR");
  EXPECT_TRUE(statuses_of_user->second[0]["sspath"].is_null());
  EXPECT_EQ(statuses_of_user->second[1]["status"], "SUCCESS");
  EXPECT_TRUE(has_step(details, 24013, "ERROR"));
  expect_same_records(console, broker.log_lines);
}

// A suite holds the listener until it ends, and the exit waits for it: a
// stop asked for while it runs used to keep the agent silent until then.
// The user now hears at once what is awaited, and the suite still runs to
// its end with every record.
TEST(FaultMatrix, StopDuringASuiteIsHeardAtOnceAndTheSuiteRunsToItsEnd) {
  AgentSession s;
  START_SESSION(s);
  const auto gate = s.home() / "hover-now";
  s.push(suite_request(4451, Json::array({pausing_suite(97, 2451, s.page(), gate_code(gate))}), unique_user("stop-suite")));
  ASSERT_TRUE(s.wait_until([&] { return has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(4451))), 24511, "SUCCESS"); }))
      << s.output();
  s.process().signal(SIGTERM);
  EXPECT_TRUE(s.wait_for_output("A test suite is still running: the agent ends once it has finished.", 10s)) << s.output();
  // Opened only after the announcement: what follows ran after the stop.
  std::ofstream(gate) << "go";

  EXPECT_EQ(s.wait_end(), 0) << s.output();
  const std::string out = s.process().out();
  EXPECT_EQ(count_of(out, "👋 Shutting down..."), 1u) << out;
  const auto logs = s.logs_of_scheduler(4451);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"})) << out;
  const auto details = s.details_of_run(suite_run_of(logs));
  expect_steps_once(details);
  EXPECT_TRUE(has_step(details, 24513, "SUCCESS")) << out;
  EXPECT_TRUE(has_step(details, 24514, "SUCCESS")) << out;
  const auto left = left_running(s.home());
  EXPECT_TRUE(left.empty()) << command_lines(left);
}

TEST(FaultMatrix, BrowserClosedUnderARunFailsItAndTheNextRunOpensANewOneWithNoDriverLeft) {
  AgentSession s;
  START_SESSION(s);
  const std::string user = unique_user("browser-closed");
  s.push(suite_request(4501, Json::array({pausing_suite(97, 2501, s.page(), sleep_code(3))}), user));
  ASSERT_TRUE(s.wait_until([&] { return has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(4501))), 25011, "SUCCESS"); }))
      << s.output();
  const pid_t driver = only_driver_of(s);
  ASSERT_GT(driver, 0);
  // The browser's own processes, as the user's closing of its window ends them.
  const auto browser = children_of(driver, live_processes(""));
  ASSERT_FALSE(browser.empty());
  for (const pid_t p : browser) ::kill(p, SIGTERM);

  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(4501).size() >= 2; })) << s.output();
  s.settle();
  EXPECT_EQ(statuses(s.logs_of_scheduler(4501)), (std::vector<std::string>{"RUNNING", "FAILED"})) << s.output();
  // The step after the pause meets the closed browser and says so.
  EXPECT_TRUE(has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(4501))), 25013, "ERROR")) << s.output();
  EXPECT_FALSE(has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(4501))), 25014, "SUCCESS"));

  s.push(suite_request(4502, Json::array({quick_suite(98, 2502, s.page())}), user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(4502).size() >= 3; })) << s.output();
  s.settle();
  expect_passed_suite_run(s, 4502, {25021, 25022, 25023});
  EXPECT_NE(s.output().find("🔄 Agent mode: Driver session dead, creating new driver"), std::string::npos);
  // The dead browser's driver program went with it; the new one is the only one.
  EXPECT_TRUE(gone({driver})) << "the dead session's chromedriver is still running";
  const pid_t second = only_driver_of(s);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, driver);
  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_TRUE(gone({second}));
}

// ------------------------------------------------------------------ messages

struct BadMessage {
  const char* name;
  std::string (*body)();
  const char* line;
};

std::string huge_message() {
  return R"({"type": "test_case_execution_request", "username": "huge", "testCase": {"testCaseId": 1, )"
         R"("testCaseName": "Huge", "platform": "WEB", "projectId": 42, "stepList": [], "testCaseDescription": ")" +
         std::string(std::size_t{100} << 20, 'x') + "\"}}";
}

std::string deep_message() {
  constexpr std::size_t depth = 100'000;
  return R"({"type": "test_case_execution_request", "username": "deep", "testCase": )" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

class BadMessageDropped : public ::testing::TestWithParam<BadMessage> {};

TEST_P(BadMessageDropped, WithItsErrorLineAndTheNextRequestRunsOnTheSameLink) {
  const BadMessage c = GetParam();
  AgentSession s;
  START_SESSION(s);
  s.backend().push_message_text(c.body());
  const std::string user = unique_user("after-bad");
  s.push(test_case_request(typing_case(2601, s.page(), 1), user));

  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  s.settle(2s);
  EXPECT_EQ(s.count_in_output(c.line), 1u) << s.output().substr(0, 20000);
  const auto replies = s.backend().sent_bodies("/ws/hello");
  ASSERT_EQ(replies.size(), 1u) << "only the good request is answered";
  EXPECT_EQ(Json::parse(Json::parse(replies[0]).get<std::string>())["username"], user);
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), std::vector<std::string>{"COMPLETED"});
  EXPECT_EQ(s.finish(), 0) << s.output().substr(0, 20000);
  EXPECT_EQ(s.backend().links_opened(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BadMessageDropped,
    ::testing::Values(BadMessage{"Of100MiB", huge_message, "Error processing message: message larger than 67108864 bytes dropped"},
                      BadMessage{"Nested100000Deep", deep_message,
                                 "Error processing message: the request message nests deeper than 1000 levels"}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------ load

TEST(FaultMatrix, TwentySingleCasesAtOnceWithRestAnsweringAfterTwoSecondsAllReportOnce) {
  AgentSession s(/*with_broker=*/true);
  START_SESSION(s);
  devbackend::Fault slow;
  slow.delay_seconds = 2;
  s.backend().set_fault("/api/", slow);
  constexpr int kCases = 20;
  std::set<std::string> users;
  for (int i = 0; i < kCases; ++i) {
    const std::int64_t id = 2700 + i;
    const std::string user = unique_user("slow-rest");
    users.insert(user);
    // A script step reports itself and needs no page; the author's python
    // code of a single case is written into the script and reports nothing.
    const Json script_step = step(id * 10 + 1, 1, action(id * 100, "javascript", "Run a script"), {{"script", "return 1;"}});
    s.push(test_case_request(test_case(id, "Slow " + std::to_string(i), "", Json::array({script_step})), user));
  }
  ASSERT_TRUE(s.wait_until([&] { return s.backend().sent_bodies("/ws/hello").size() >= kCases; })) << s.output();
  std::set<std::int64_t> answered;
  for (const auto& body : s.backend().sent_bodies("/ws/hello")) {
    const Json reply = Json::parse(Json::parse(body).get<std::string>());
    EXPECT_EQ(reply["result"], "COMPLETED") << reply.dump();
    answered.insert(reply["testCaseId"].get<std::int64_t>());
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCases));

  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() >= kCases; }, 300s)) << s.output();
  s.settle(5s);
  const auto logs = s.logs_of_scheduler(0);
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(kCases));
  std::set<std::string> runs;
  for (const auto& r : logs) {
    EXPECT_EQ(r["status"], "COMPLETED") << r.dump();
    runs.insert(r.value("suiteRuntimeId", std::string()));
  }
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(kCases)) << "one record per run";
  for (int i = 0; i < kCases; ++i) {
    const std::int64_t step_id = (2700 + i) * 10 + 1;
    std::size_t n = 0;
    for (const auto& d : s.backend().test_log_details()) n += is_step(d, step_id) ? 1 : 0;
    EXPECT_EQ(n, 1u) << "step " << step_id;
  }
  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_EQ(s.backend().links_opened(), 1);
  const auto console = suite_log_lines(s.process().out());
  expect_same_records(console, drain_broker(AgentSession::broker_port(), users, &console).log_lines);
}

// ------------------------------------------------------------------ endings

/// One way the agent ends while a single case is in the middle of a JMeter
/// step: chromedriver, Chromium, the stand-in JMeter and a child of its own
/// all run.
struct Ending {
  const char* name;
  std::function<void(AgentSession&)> end;
  int status;                                // as the shell sees it: 128 + signal when one ended it
  const char* line = "";                     // the agent prints it on the way out
  std::map<std::string, std::string> env{};  // besides the session's
  bool abort_in_step = false;                // the step's code crashes the agent (abort()) when told
  bool orderly = true;                       // the agent stops its drivers itself, not the kernel or end_now
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

/// The file the crashing step waits for before it calls abort().
std::filesystem::path crash_gate(const AgentSession& s) { return s.home() / "crash-now"; }

/// Author's code that starts a thread which aborts the whole agent once
/// `gate` exists.
std::string crash_code(const std::filesystem::path& gate) {
  return "import threading\n"
         "exec(\"def _crash():\\n    import os, time\\n    while not os.path.exists('" +
         gate.string() +
         "'):\\n        time.sleep(0.05)\\n    os.abort()\\n\", globals())\n"
         "threading.Thread(target=globals()['_crash'], daemon=True).start()\n";
}

/// The stand-in's note of its own id and its child's, once it is hanging.
std::filesystem::path hanging_jmeter_note(const std::filesystem::path& reports) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(reports, ec))
    if (e.path().filename() == "standin.pids") return e.path();
  return {};
}

class AgentEnds : public ::testing::TestWithParam<Ending> {};

TEST_P(AgentEnds, WithNothingItStartedLeftRunningAndTheLinkClosed) {
  const Ending& e = GetParam();
  testing::TempDir jmeter("korvane-ending-jmeter");
  std::filesystem::create_directories(jmeter.path() / "home/bin");
  // The agent's and so the driver's temporary folder, where the driver makes
  // the browser's profile.
  const auto tmp = jmeter.path() / "tmp";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_symlink(testing::source_dir() / "tests/fixtures/jmeter/jmeter",
                                  jmeter.path() / "home/bin/jmeter");
  const auto reports = jmeter.path() / "reports";
  auto env = e.env;
  env["GEMINI_API_KEY"] = "model-key";
  env["JWT_SECRET_KEY"] = "token-secret";
  env["JMETER_HOME"] = (jmeter.path() / "home").string();
  env["JMETER_REPORTS_DIR"] = reports.string();
  env["TMPDIR"] = tmp.string();
  AgentSession s(/*with_broker=*/false, env);
  START_SESSION(s);

  devbackend::JmeterPlanShape shape;
  shape.port = s.backend().port();
  shape.comments = "hang";
  s.backend().jmeter_plans().add("hang.jmx", devbackend::jmeter_plan(shape));
  std::string code = "seleniumHelper.run_jmeter_test(stepId=\"28011\", step_name=\"Load\", jmx_url=\"" +
                     s.backend().http_base_url() + "/jmeter/plans/hang.jmx\", successMessage=\"\", errorMessage=\"\")";
  if (e.abort_in_step) code = crash_code(crash_gate(s)) + code;
  s.push(test_case_request(test_case(2801, "Ending", s.page(), Json::array({python_step(28011, 1, code)})),
                           unique_user("ending")));

  std::filesystem::path note;
  ASSERT_TRUE(s.wait_until([&] { return !(note = hanging_jmeter_note(reports)).empty(); })) << s.output();
  ASSERT_TRUE(s.wait_until([&] { return std::ifstream(note).peek() != EOF; })) << s.output();
  pid_t jmeter_pid = 0, jmeter_child = 0;
  std::ifstream(note) >> jmeter_pid >> jmeter_child;
  const auto running = processes_with_home(s.home());
  EXPECT_GT(only_driver_of(s), 0) << command_lines(running);
  EXPECT_TRUE(running.contains(jmeter_pid) && running.contains(jmeter_child)) << command_lines(running);
  EXPECT_GE(running.size(), 6u) << "the agent, its watcher, a driver, a browser and JMeter with its child\n"
                                << command_lines(running);
  // None of them but the agent and its watcher holds the agent's secrets.
  const auto agent_exe = std::filesystem::canonical(KORVANE_AGENT_EXE);
  for (const pid_t pid : running) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == agent_exe) continue;
    EXPECT_TRUE(secrets_in_environment(pid).empty()) << command_lines({pid});
  }

  e.end(s);
  EXPECT_EQ(s.wait_end(), e.status) << s.output();
  if (*e.line) {
    EXPECT_NE(s.process().out().find(e.line), std::string::npos) << s.process().out();
  }
  const auto left = left_running(s.home());
  EXPECT_TRUE(left.empty()) << command_lines(left);
  EXPECT_TRUE(s.wait_until([&] { return s.backend().links_closed() == 1; }, 15s));
  if (e.orderly) {
    // A driver that was told to shut down deleted the profile it made; a
    // terminated one leaves it behind at every stop.
    std::vector<std::string> profiles;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      const auto name = entry.path().filename().string();
      if (name.find("scoped_dir") != std::string::npos) profiles.push_back(name);
    }
    EXPECT_TRUE(profiles.empty()) << ::testing::PrintToString(profiles);
  }
}

void signal_agent(AgentSession& s, int sig) { s.process().signal(sig); }

INSTANTIATE_TEST_SUITE_P(
    Endings, AgentEnds,
    ::testing::Values(
        Ending{"BackendClosesTheLink", [](AgentSession& s) { s.backend().close_link(/*normal=*/true); }, 0},
        Ending{"LinkDropped", [](AgentSession& s) { s.backend().close_link(/*normal=*/false); }, 0},
        Ending{"Sigterm", [](AgentSession& s) { signal_agent(s, SIGTERM); }, 0,
               "\n\n👋 Shutting down...\n"},
        Ending{"Sighup", [](AgentSession& s) { signal_agent(s, SIGHUP); }, 0,
               "\n\n👋 Shutting down...\n"},
        // The second Ctrl+C comes while the clean-up waits (30 s unscaled)
        // for the run that will not end.
        Ending{"CtrlCTwice",
               [](AgentSession& s) {
                 signal_agent(s, SIGINT);
                 ASSERT_TRUE(s.wait_for_output("🔍 Debug: Cleaning up...")) << s.output();
                 signal_agent(s, SIGINT);
               },
               130, "\n\n👋 Shutting down...\n", {{"KORVANE_SLEEP_SCALE", "1"}}, false, /*orderly=*/false},
        Ending{"Sigkill", [](AgentSession& s) { signal_agent(s, SIGKILL); }, 128 + SIGKILL, "", {}, false,
               /*orderly=*/false},
        Ending{"AbortInStepCode", [](AgentSession& s) { std::ofstream(crash_gate(s)) << "now"; }, 128 + SIGABRT, "",
               {}, /*abort_in_step=*/true, /*orderly=*/false}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------ start-up

TEST(FaultMatrix, ConnectNeverAnsweredThenCtrlCEndsInterruptedAfterCleanUp) {
  devbackend::Options options;
  options.api_keys = {kApiKey};
  devbackend::DevBackend backend(options);
  backend.set_connect_reply(devbackend::ConnectReply::never);
  backend.start();
  testing::TempDir dir("korvane-fault-connect");
  testing::AgentProcess agent(KORVANE_AGENT_EXE, dir.path(),
                              {{"PATH", "/usr/bin:/bin"},
                               {"HOME", dir.path().string()},
                               {"API_KEY", kApiKey},
                               {"API_BASE_URL", backend.http_base_url()},
                               {"KORVANE_SLEEP_SCALE", "0.05"}},
                              "");
  ASSERT_TRUE(agent.wait_for("🔍 Debug: Sending CONNECT frame: ", 60s)) << agent.out() << agent.err();
  // Still waiting for the answer a while later.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(agent.out().find("✅ Debug: WebSocket connected successfully"), std::string::npos);
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(30s), 130) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("🔍 Debug: Attempting WebSocket connection...\n🔍 Debug: Cleaning up...\n"),
            std::string::npos)
      << agent.out();
  EXPECT_EQ(agent.err().find("❌ Connection failed"), std::string::npos) << agent.err();
  EXPECT_EQ(agent.out().find("❌ Debug: WebSocket connection failed"), std::string::npos);
  EXPECT_EQ(backend.links_opened(), 1);
  EXPECT_TRUE(backend.frames("SUBSCRIBE").empty());
}

}  // namespace
}  // namespace korvane::e2e
