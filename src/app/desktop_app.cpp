#include "app/desktop_app.hpp"

#include "app/startup.hpp"
#include "common/logging.hpp"
#include "common/python_json.hpp"
#include "config/settings.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

namespace korvane::app {

namespace asio = boost::asio;

namespace {

logging::Logger& log() { return logging::get_logger("app.desktop_app"); }

constexpr const char* kExecutionType = "test_case_execution_request";

// The body of a pool-thread run. Work travels by reference to a named object
// of the caller: g++ 12 destroys some temporaries of a co_await expression
// twice, so none with an owning value may appear there.
asio::awaitable<void> call_on_this_thread(std::function<void()>& work) {
  work();
  co_return;
}

// Runs a blocking call on a pool thread and resumes on the loop when it is done;
// an exception thrown there comes back here.
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, std::function<void()>& work) {
  co_await asio::co_spawn(pool.get_executor(), call_on_this_thread(work), asio::use_awaitable);
}

long long now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json member_or(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

Json failure_reply(const Json& test_case, const Json& username, const std::string& message) {
  Json reply = Json::object();
  reply["testSchedulerId"] = member_or(test_case, "testSchedulerId", 1);
  reply["testCaseId"] = member_or(test_case, "testCaseId", nullptr);
  reply["success"] = false;
  reply["message"] = message;
  reply["username"] = username;
  reply["executionTime"] = now_millis();
  reply["result"] = "FAILED";
  return reply;
}

// Where a request to stop goes. It arrives on the watcher's thread, while
// the loop may be running, blocked in the exit pause or already gone.
struct StopRequests {
  std::mutex mutex;
  KorvaneDesktopApp* orderly = nullptr;  // null once clean-up has begun
  bool taken = false;                    // the first request went to the life cycle
};

StopRequests& stop_requests() {
  static auto* s = new StopRequests();  // never destroyed: requests may come during exit
  return *s;
}

// Asked twice, or while cleaning up (a run may hold the exit for its grace
// time, the exit pause may wait for a key): the user wants out now. Every
// child goes first, so that no driver, browser or JMeter is left running.
[[noreturn]] void end_now(int request) {
  platform::kill_all_trees();
  // Not fflush(nullptr): it would wait for standard input's lock, which a
  // blocked exit pause holds.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(128 + request);
}

void on_stop_request(int request) {
  {
    auto& s = stop_requests();
    std::lock_guard lock(s.mutex);
    if (s.orderly && !s.taken) {
      s.taken = true;
      KorvaneDesktopApp* app = s.orderly;
      asio::post(app->loop(), [app, request] { app->interrupt(request); });
      return;
    }
  }
  end_now(request);
}

void leave_orderly_stop(KorvaneDesktopApp* app) {
  auto& s = stop_requests();
  std::lock_guard lock(s.mutex);
  if (s.orderly == app) s.orderly = nullptr;
}

}  // namespace

std::string display(const Json& value) {
  return value.is_string() ? value.get<std::string>() : python_json::repr(value);
}

KorvaneDesktopApp::KorvaneDesktopApp(asio::io_context& loop, std::string api_key,
                                     std::shared_ptr<RequestServices> services, std::string services_failure,
                                     RunMode mode)
    : loop_(loop),
      api_key_(std::move(api_key)),
      services_(std::move(services)),
      services_failure_(std::move(services_failure)),
      mode_(mode) {
  const auto& base = config::get_settings().API_BASE_URL;
  stomp_client_ = std::make_unique<link::StompOverWebSocketClient>(
      loop_.get_executor(), (base ? *base : std::string("None")) + "/ws-message/websocket", api_key_,
      [this](const Json& message) { return handle_test_execution_request(message); });
  stomp_client_->set_desktop_app(this);
}

KorvaneDesktopApp::~KorvaneDesktopApp() {
  leave_orderly_stop(this);
  pool_.join();
}

void KorvaneDesktopApp::handle_interrupts() {
  {
    auto& s = stop_requests();
    std::lock_guard lock(s.mutex);
    s.orderly = this;
    s.taken = false;
  }
  platform::watch_stop_requests(on_stop_request);
}

void KorvaneDesktopApp::interrupt(int request) {
  switch (phase_) {
    case Phase::connecting:
      interrupted_by_ = request;
      stomp_client_->abort_connect();
      break;
    case Phase::waiting:
      stopped_while_waiting_ = true;
      if (suites_running_ > 0) announce_running_suite();
      stomp_client_->stop_listener();
      break;
    case Phase::starting:
    case Phase::cleaning_up:
      break;  // clean-up always runs to its end
  }
}

// The listener ends only once the suite it is handling has, and the exit
// waits for a suite in progress however long it runs: the user who asked to
// stop hears at once what the agent waits for and how not to.
void KorvaneDesktopApp::announce_running_suite() {
  say("\n👋 Shutting down...");
  shutdown_announced_ = true;
  log().warning("A test suite is still running: the agent ends once it has finished. Ask again (Ctrl+C) to end at once.");
}

asio::awaitable<void> KorvaneDesktopApp::start() {
  try {
    say("🔍 Debug: Starting desktop agent...");
    const auto& base = config::get_settings().API_BASE_URL;
    say("🔍 Debug: Backend URL: " + (base ? *base : std::string("None")));
    say("🔍 Debug: Attempting WebSocket connection...");
    phase_ = Phase::connecting;
    const bool connected = co_await stomp_client_->connect_and_listen();
    if (interrupted()) {
      // The user ended the attempt: no verdict on the connection, straight to clean-up.
    } else if (connected) {
      say("✅ Debug: WebSocket connected successfully");
      phase_ = Phase::waiting;
      co_await main_loop();
    } else {
      say("❌ Debug: WebSocket connection failed");
    }
  } catch (const std::exception& e) {
    say(std::string("❌ Debug: Application error: ") + e.what());
    log().error(std::string("Application error: ") + e.what());
  }

  // From here on a request to stop ends the process at once.
  phase_ = Phase::cleaning_up;
  leave_orderly_stop(this);
  say("🔍 Debug: Cleaning up...");
  co_await stomp_client_->disconnect();
  exit_pause(mode_);
}

asio::awaitable<void> KorvaneDesktopApp::main_loop() {
  say("🚀 Korvane Desktop ready! Waiting for requests. Press Ctrl+C to quit.");
  if (stomp_client_->has_listener()) co_await stomp_client_->wait_for_listener();
  if (stopped_while_waiting_ && !shutdown_announced_) say("\n👋 Shutting down...");
}

asio::awaitable<void> KorvaneDesktopApp::handle_test_execution_request(const Json& message) {
  try {
    log().info("Handling test execution request...");
    const Json scheduler_id = member_or(message, "schedulerId", nullptr);
    const Json project_id = member_or(message, "projectId", nullptr);
    const Json test_suites = member_or(message, "testSuites", nullptr);
    const Json preferences = member_or(message, "pipelinePreferencesJson", nullptr);
    const Json username = member_or(message, "requestedBy", nullptr);

    if (scheduler_id.is_null() || project_id.is_null() || test_suites.is_null()) {
      log().error("Missing required data in payload from Java: " + python_json::repr(message));
      co_return;
    }
    log().info("Preparing to execute test for Scheduler ID: " + display(scheduler_id) +
               ", Project ID: " + display(project_id));
    log().info("Username: " + display(username) +
               ", Pipeline preferences provided: " + (preferences.is_null() ? "False" : "True"));

    if (!services_) {
      log().error("TestExecutionService is not available. Cannot run tests.");
      co_return;
    }
    log().info("Starting test execution in a background thread...");
    services_->prepare_run();
    auto services = services_;
    std::function<void()> run = [=] {
      services->execute_tests(scheduler_id, project_id, test_suites, preferences, username, kExecutionType);
    };
    struct Running {
      KorvaneDesktopApp& app;
      explicit Running(KorvaneDesktopApp& a) : app(a) { ++app.suites_running_; }
      ~Running() { --app.suites_running_; }
    } running(*this);
    co_await run_on_pool(pool_, run);
    log().info("✅ Test execution process has been successfully dispatched to a background thread.");
  } catch (const std::exception& e) {
    log().error(std::string("❌ An error occurred while handling the test execution request: ") + e.what(),
                logging::current_exception_text());
  }
}

asio::awaitable<void> KorvaneDesktopApp::send_reply(const Json& reply) {
  // The reply travels as JSON text inside a JSON string: the backend decodes twice.
  co_await stomp_client_->send_message_to_java(Json(python_json::dumps(reply)));
}

asio::awaitable<void> KorvaneDesktopApp::handle_test_case_execution_request(const Json& message) {
  log().info("🎯 Handling test case execution request from Java service...");
  const Json test_case = member_or(message, "testCase", nullptr);
  const Json username = member_or(message, "username", "default_user");
  if (test_case.is_null()) {
    log().error("Missing testCase data in payload: " + python_json::repr(message));
    co_return;
  }
  log().info("🚀 Executing single test case for user: " + display(username));

  std::optional<std::string> failure;  // the failure reply's message, when one is due
  try {
    if (!services_) throw ComponentUnavailable(services_failure_);
    services_->prepare_run();
    services_->load_job_controller();
    if (!test_case.is_object()) {
      // Without an object there is nothing to answer about: log it, send nothing.
      log().error("Execution error: the testCase member is a JSON " + std::string(test_case.type_name()) +
                  ", not an object");
      co_return;
    }
    PreparedTestCase prepared = services_->prepare_test_case(test_case);
    say("🔄 Processing TestCase: " + display(prepared.testCaseName));
    auto execute = prepared.test_execute;
    std::function<void()> queue_job = [execute, username] { execute(username); };
    co_await run_on_pool(pool_, queue_job);

    log().info("✅ Test case execution completed successfully");
    Json reply = Json::object();
    reply["testCaseId"] = prepared.testCaseId;
    reply["success"] = true;
    reply["message"] = "Test case executed successfully";
    reply["username"] = username;
    reply["executionTime"] = now_millis();
    reply["result"] = "COMPLETED";
    co_await send_reply(reply);
  } catch (const QueueFull& e) {
    log().error(e.what());
    failure = e.what();
  } catch (const ComponentUnavailable& e) {
    log().error(std::string("Import error: ") + e.what());
    failure = std::string("Import error: ") + e.what();
  } catch (const std::exception& e) {
    log().error(std::string("Execution error: ") + e.what());
    failure = std::string("Execution error: ") + e.what();
  }
  if (!failure) co_return;

  std::optional<std::string> reply_failure;
  std::string trace;
  try {
    const Json reply = failure_reply(test_case, username, *failure);
    co_await send_reply(reply);
  } catch (const std::exception& e) {
    reply_failure = e.what();
    trace = logging::current_exception_text();
  }
  if (!reply_failure) co_return;
  log().error("❌ An error occurred while handling test case execution request: " + *reply_failure, trace);
  try {
    const Json last_resort = failure_reply(test_case, username, *reply_failure);
    co_await send_reply(last_resort);
  } catch (const std::exception&) {
    // Last attempt: the link is gone, and there is nobody left to tell.
  }
}

}  // namespace korvane::app
