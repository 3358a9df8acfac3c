#pragma once
// Shared set-up of the browser runtime's integration tests: the reference
// backend (pages, REST, CDN), the fixture broker, the embedded interpreter,
// and a step runtime whose outside calls are also noted in order.

#include <unistd.h>

#include "browser/korvane_helper.hpp"
#include "browser/selenium_helper.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"
#include "python/interpreter.hpp"
#include "python/runtime_module.hpp"
#include "support/chromium_support.hpp"
#include "support/rabbitmq_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::browser::testing {

/// The process's reference backend, started before anything reads settings.
inline devbackend::DevBackend& backend() {
  static devbackend::DevBackend* b = [] {
    auto* d = new devbackend::DevBackend();
    d->start();
    env::set("API_BASE_URL", d->http_base_url());
    env::set("CDN_BASE_URL", d->cdn_base_url());
    return d;
  }();
  return *b;
}

/// The engine these tests drive: KORVANE_TEST_ENGINE "webkit" runs them on
/// WebKit (the Safari platform: WebKitWebDriver and MiniBrowser, visible
/// under Xvfb, W3C commands alone), "firefox" on headless Firefox (no driver
/// program: the driver inside the agent speaks WebDriver BiDi to it),
/// anything else on headless Chromium.
inline bool on_webkit() { return env::get_or("KORVANE_TEST_ENGINE", "") == "webkit"; }
inline bool on_firefox() { return env::get_or("KORVANE_TEST_ENGINE", "") == "firefox"; }

/// The platform name that gives the engine under test in backend mode.
inline std::string test_platform() {
  if (on_webkit()) return "safari";
  return on_firefox() ? "firefox" : "chrome";
}

/// Skips the rest of a test on WebKit; the reason says what WebKit lacks.
#define KORVANE_SKIP_ON_WEBKIT(reason) \
  if (::korvane::browser::testing::on_webkit()) GTEST_SKIP() << "not on WebKit: " << reason
/// Skips the rest of a test on Firefox; the reason says where the engine differs.
#define KORVANE_SKIP_ON_FIREFOX(reason) \
  if (::korvane::browser::testing::on_firefox()) GTEST_SKIP() << "not on Firefox: " << reason

/// Sets up peers and the interpreter once, on the main thread.
class BrowserEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (on_webkit()) {
      // MiniBrowser has no headless mode: it gets a display of its own, and
      // runs as what the agent would start for the Safari platform.
      display_ = std::make_unique<korvane::testing::XvfbDisplay>();
      env::set("DISPLAY", display_->display());
      env::set("KORVANE_DEFAULT_PLATFORM", "safari");
    }
    if (on_firefox()) env::set("KORVANE_DEFAULT_PLATFORM", "firefox");
    backend();
    env::set("KORVANE_AGENT_MODE", "false");
    korvane::testing::use_rabbitmq_fixture_env(korvane::testing::rabbitmq_test_port());
    python::start();
    // As the agent does at start-up: the runtime module's first import must
    // not happen on two threads at once (a test run alone may start there).
    pybind11::gil_scoped_acquire gil;
    python::import_runtime_module();
  }
  void TearDown() override {
    KorvaneHelper::reset_shared_driver();
    backend().stop();
    display_.reset();
  }

 private:
  std::unique_ptr<korvane::testing::XvfbDisplay> display_;
};

/// The real services, with the order of their calls noted.
class RecordingServices : public StepServices {
 public:
  std::string upload_screenshot(const std::string& c, const std::string& p, const std::string& path) override {
    note("upload " + c + "/" + p);
    return real_->upload_screenshot(c, p, path);
  }
  void send_status_message(const StepId& id, const std::string& status, const std::optional<std::string>& sspath,
                           const std::string& username) override {
    note("status " + status);
    real_->send_status_message(id, status, sspath, username);
  }
  void post_detail(const StepContext& ctx, const std::string& log, const StepId& id,
                   const std::optional<std::string>& sspath, const std::string& status, double seconds,
                   const std::optional<std::string>& page_name) override {
    note("detail " + status);
    real_->post_detail(ctx, log, id, sspath, status, seconds, page_name);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<StepServices> real_ = default_step_services();
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// Log lines of the "testsuite" logger, captured.
inline std::shared_ptr<logging::MemoryHandler> capture_testsuite_log() {
  auto handler = std::make_shared<logging::MemoryHandler>();
  handler->set_formatter(logging::Formatter("%(levelname)s %(message)s"));
  auto& logger = logging::get_logger("testsuite");
  logger.set_level(logging::Level::DEBUG);
  logger.set_handlers({handler});
  return handler;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

inline std::string page(const std::string& name) { return backend().http_base_url() + "/pages/browser/" + name; }

/// A user name of this test process: the status queue is named after the
/// user, and the same tests may run in two processes at once (once per route).
inline std::string process_user(const char* stem) { return std::string(stem) + "-" + std::to_string(::getpid()); }

/// One session of the engine under test for the whole test suite; before each test the
/// "testsuite" log is captured afresh and the user's status queue emptied.
class BrowserSuiteTest : public ::testing::Test {
 protected:
  explicit BrowserSuiteTest(std::string user) : user_(std::move(user)) {}

  static void SetUpTestSuite() {
    helper_ = new KorvaneHelper();
    helper_->prepare_web_driver(test_platform(), "remote");
  }
  static void TearDownTestSuite() {
    if (helper_->driver()) helper_->driver()->quit();
    delete helper_;
    helper_ = nullptr;
  }
  void SetUp() override {
    log_ = capture_testsuite_log();
    korvane::testing::delete_queue(korvane::testing::rabbitmq_test_port(), user_);
  }

  /// The status messages published to the user since the last call.
  std::vector<nlohmann::ordered_json> status_messages() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& body : korvane::testing::drain_queue(korvane::testing::rabbitmq_test_port(), user_))
      out.push_back(nlohmann::ordered_json::parse(body));
    return out;
  }

  /// Runs a step script with By and ActionParameterDTO imported.
  python::ScriptResult run(const std::shared_ptr<SeleniumHelper>& h, const std::string& script) {
    return python::run_step_script("from korvane_runtime import By, ActionParameterDTO\n" + script,
                                   {h, "suite-run", user_});
  }
  /// Step-level records the backend receives from now on (see details()).
  void mark_details() { details_before_ = backend().test_log_details().size(); }
  std::vector<nlohmann::ordered_json> details() {
    auto all = backend().test_log_details();
    return {all.begin() + static_cast<std::ptrdiff_t>(details_before_), all.end()};
  }

  static inline KorvaneHelper* helper_ = nullptr;
  std::string user_;
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
  std::shared_ptr<logging::MemoryHandler> log_;
  std::size_t details_before_ = 0;
};

}  // namespace korvane::browser::testing
