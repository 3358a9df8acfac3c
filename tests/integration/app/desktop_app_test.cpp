// The application object against the reference backend, in-process, with a
// recording stand-in for the execution pipeline (which lives elsewhere and
// plugs in through RequestServices).

#include "app/desktop_app.hpp"
#include "common/env.hpp"
#include "common/python_json.hpp"
#include "config/settings.hpp"
#include "../link/link_fixture.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using korvane::app::Json;
using korvane::app::KorvaneDesktopApp;
using korvane::app::PreparedTestCase;
using korvane::app::RunMode;

namespace {

const std::string kKey = "desktop-app-key-0123456789";

struct RecordingServices : korvane::app::RequestServices {
  std::mutex mutex;
  std::vector<Json> suite_calls;   // [scheduler, project, suites, prefs, user, type]
  std::vector<Json> queued;        // usernames handed to test_execute
  std::atomic<long long> suite_run_ended_ms{0};
  bool fail_loading = false;

  void execute_tests(const Json& scheduler_id, const Json& project_id, const Json& test_suites,
                     const Json& preferences, const Json& username, const std::string& execution_type) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mutex);
    suite_calls.push_back(Json::array({scheduler_id, project_id, test_suites, preferences, username, execution_type}));
    suite_run_ended_ms = now_ms();
  }
  void load_job_controller() override {
    if (fail_loading) throw korvane::app::ComponentUnavailable("no job queue here");
  }
  PreparedTestCase prepare_test_case(const Json& test_case) override {
    if (!test_case.contains("testCaseName")) throw std::runtime_error("testCaseName: Field required");
    PreparedTestCase prepared;
    prepared.testCaseId = test_case.value("testCaseId", Json());
    prepared.testCaseName = test_case["testCaseName"];
    prepared.test_execute = [this](const Json& username) {
      std::lock_guard lock(mutex);
      queued.push_back(username);
    };
    return prepared;
  }
  static long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

class DesktopAppTest : public korvane::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    start_backend();
    korvane::env::set("API_BASE_URL", backend->http_base_url());
    korvane::config::load_environment_settings();
  }
  void TearDown() override {
    EXPECT_EQ(all_logs().find(kKey), std::string::npos);
    LinkFixture::TearDown();
  }

  /// The whole life cycle, in packaged mode (its exit pause needs no input).
  void run_app(std::shared_ptr<korvane::app::RequestServices> services) {
    run([&](asio::io_context& loop) -> asio::awaitable<void> {
      KorvaneDesktopApp app(loop, kKey, services, "the suite execution service is not part of this build",
                            RunMode::packaged);
      co_await app.start();
    });
    join_closer();
  }

  /// Closes the link once `replies` reply records have arrived (or after 30 s).
  void close_after_replies(std::size_t replies) {
    closer_ = std::thread([this, replies] {
      backend->wait_until([replies](const auto& b) { return b.sent_bodies("/ws/hello").size() >= replies; },
                          std::chrono::seconds(30));
      backend->close_link(true);
    });
  }
  void join_closer() {
    if (closer_.joinable()) closer_.join();
  }
  std::thread closer_;

  /// The reply records sent on "/ws/hello": each body must be a JSON string
  /// whose content is the record.
  std::vector<Json> replies() const {
    std::vector<Json> out;
    for (const auto& body : backend->sent_bodies("/ws/hello")) {
      EXPECT_TRUE(body.starts_with("\"") && body.ends_with("\"")) << body;
      out.push_back(Json::parse(Json::parse(body).get<std::string>()));
    }
    return out;
  }
};

TEST_F(DesktopAppTest, SuiteRequestsRunOnThePoolAndHoldBackLaterRequests) {
  auto services = std::make_shared<RecordingServices>();
  backend->push_message({{"type", "test_execution_request"}, {"projectId", 7}, {"testSuites", Json::array()}});
  backend->push_message({{"type", "test_execution_request"},
                         {"schedulerId", 0},
                         {"projectId", 7},
                         {"testSuites", Json::array({{{"id", 1}}})},
                         {"requestedBy", "ayşe"}});
  backend->push_message({{"type", "test_case_execution_request"},
                         {"testCase", {{"testCaseId", 55}, {"testCaseName", "Giriş"}}}});
  close_after_replies(1);
  run_app(services);

  ASSERT_EQ(services->suite_calls.size(), 1u);
  EXPECT_EQ(korvane::python_json::dumps(services->suite_calls[0]),
            R"([0, 7, [{"id": 1}], null, "ay\u015fe", "test_case_execution_request"])");
  EXPECT_TRUE(logged("ERROR - Missing required data in payload from Java: {'type': 'test_execution_request'"));
  EXPECT_TRUE(logged("Preparing to execute test for Scheduler ID: 0, Project ID: 7"));
  EXPECT_TRUE(logged("Username: ayşe, Pipeline preferences provided: False"));
  EXPECT_TRUE(logged("Starting test execution in a background thread..."));
  EXPECT_TRUE(logged("✅ Test execution process has been successfully dispatched to a background thread."));

  ASSERT_EQ(services->queued.size(), 1u);
  EXPECT_EQ(services->queued[0], "default_user");
  const auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  const Json& reply = sent[0];
  EXPECT_EQ(reply["testCaseId"], 55);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["message"], "Test case executed successfully");
  EXPECT_EQ(reply["username"], "default_user");
  EXPECT_EQ(reply["result"], "COMPLETED");
  EXPECT_GE(reply["executionTime"].get<long long>(), services->suite_run_ended_ms.load())
      << "the single case was read only after the suite run ended";
  EXPECT_TRUE(logged("🚀 Executing single test case for user: default_user"));
  EXPECT_TRUE(logged("✅ Test case execution completed successfully"));
}

TEST_F(DesktopAppTest, SingleCaseFailuresAreAnswered) {
  auto services = std::make_shared<RecordingServices>();
  backend->push_message({{"type", "test_case_execution_request"}, {"username", "u1"}});  // no testCase: no reply
  backend->push_message({{"type", "test_case_execution_request"}, {"testCase", "not an object"}});
  backend->push_message({{"type", "test_case_execution_request"},
                         {"username", nullptr},
                         {"testCase", {{"testCaseId", 9}, {"testSchedulerId", 4}}}});
  backend->push_message({{"type", "test_case_execution_request"}, {"username", "u3"}, {"testCase", Json::object()}});
  close_after_replies(2);
  run_app(services);

  EXPECT_TRUE(logged("ERROR - Missing testCase data in payload: {'type': 'test_case_execution_request', 'username': 'u1'}"));
  const auto sent = replies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(korvane::python_json::dumps(sent[0]).starts_with(
      R"({"testSchedulerId": 4, "testCaseId": 9, "success": false, "message": "Execution error: testCaseName: Field required", "username": null, "executionTime": )"))
      << korvane::python_json::dumps(sent[0]);
  EXPECT_EQ(sent[0]["result"], "FAILED");
  EXPECT_EQ(sent[1]["testSchedulerId"], 1);
  EXPECT_TRUE(sent[1]["testCaseId"].is_null());
  EXPECT_EQ(sent[1]["username"], "u3");
  EXPECT_TRUE(services->queued.empty());
}

TEST_F(DesktopAppTest, WithoutThePipelineSuitesAreRefusedAndCasesGetImportErrors) {
  backend->push_message({{"type", "test_execution_request"},
                         {"schedulerId", 1},
                         {"projectId", 2},
                         {"testSuites", Json::array()},
                         {"pipelinePreferencesJson", "{}"}});
  backend->push_message({{"type", "test_case_execution_request"},
                         {"testCase", {{"testCaseId", 3}, {"testCaseName", "x"}}}});
  close_after_replies(1);
  run_app(nullptr);

  EXPECT_TRUE(logged("Pipeline preferences provided: True"));
  EXPECT_TRUE(logged("ERROR - TestExecutionService is not available. Cannot run tests."));
  EXPECT_FALSE(logged("Starting test execution"));
  EXPECT_TRUE(logged("ERROR - Import error: the suite execution service is not part of this build"));
  const auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "Import error: the suite execution service is not part of this build");
  EXPECT_EQ(sent[0]["testCaseId"], 3);
  EXPECT_EQ(sent[0]["testSchedulerId"], 1);

  // A pipeline whose job queue cannot load answers the same way.
  auto broken = std::make_shared<RecordingServices>();
  broken->fail_loading = true;
  start_backend();
  korvane::env::set("API_BASE_URL", backend->http_base_url());
  korvane::config::load_environment_settings();
  backend->push_message({{"type", "test_case_execution_request"}, {"testCase", {{"testCaseName", "x"}}}});
  close_after_replies(1);
  run_app(broken);
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0]["message"], "Import error: no job queue here");
}

}  // namespace
