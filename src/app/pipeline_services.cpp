#include "app/pipeline_services.hpp"

#include "browser/korvane_helper.hpp"
#include "browser/local_files.hpp"
#include "common/logging.hpp"
#include "config/settings.hpp"
#include "execution/job_queue.hpp"
#include "execution/job_controller.hpp"
#include "execution/suite_execution_service.hpp"
#include "model/reader.hpp"
#include "python/interpreter.hpp"
#include "python/python_home.hpp"
#include "python/runtime_module.hpp"
#include "reporting/broker_outbox.hpp"
#include "reporting/console.hpp"
#include "reporting/rabbitmq_sender.hpp"
#include "webdriver/drivers/service.hpp"

#include <charconv>
#include <mutex>
#include <stdexcept>

namespace korvane::app {
namespace {

// What the broker outbox still holds at exit gets this long (not scaled: a
// healthy broker takes it in milliseconds, a silent one is not waited for).
constexpr std::chrono::seconds kBrokerFlushLimit{5};

// The backend sends ids as JSON numbers; a text of digits is taken as well.
std::int64_t whole_number(const Json& value, const char* name) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) return n;
  }
  throw std::invalid_argument(std::string(name) + " must be a whole number, got " + value.dump());
}

std::optional<std::string> user_name(const Json& username) {
  if (username.is_string()) return username.get<std::string>();
  if (username.is_null()) return std::nullopt;
  return username.dump();
}

class PipelineServices final : public RequestServices {
 public:
  PipelineServices() : retention_(config::get_settings().KORVANE_SCREENSHOT_RETENTION_DAYS) {
    browser::warn_about_shared_folders(logging::get_logger("browser.local_files"));
  }

  void execute_tests(const Json& scheduler_id, const Json& project_id, const Json& test_suites,
                     const Json& pipeline_preferences_json, const Json& username,
                     const std::string& execution_type) override {
    execution::TestExecutionService service;
    service.execute_tests(whole_number(scheduler_id, "schedulerId"), whole_number(project_id, "projectId"),
                          test_suites, pipeline_preferences_json, user_name(username), execution_type);
  }

  void load_job_controller() override { execution::JobQueue::instance(); }

  void prepare_run() override {
    // The interpreter starts with the first run, not with the agent: an idle
    // agent then neither waits for it nor carries its memory. It starts on the
    // main thread (this call's thread), after the environment is complete
    // (CPython copies it into os.environ when it starts; nothing writes it
    // after start-up) and before any thread runs Python.
    std::call_once(python_once_, [] {
      python::start();
      // The runtime module is set up here as well, on the main thread: its
      // first import on a pool thread crashed the interpreter while the
      // module's classes were being registered.
      pybind11::gil_scoped_acquire gil;
      python::import_runtime_module();
    });
  }

  bool shutdown() override {
    retention_.stop();
    bool all_ended = true;
    if (auto* queue = execution::JobQueue::started_instance()) {
      all_ended = queue->shutdown(run_grace());
    }
    // The browser kept open between runs is quit properly when nobody can be
    // using it; any driver still running after that is stopped by force.
    if (all_ended) browser::KorvaneHelper::reset_shared_driver();
    webdriver::DriverService::stop_all();
    if (const std::size_t left = reporting::flush_broker_outbox(kBrokerFlushLimit)) {
      reporting::print_line("[!] " + std::to_string(left) + " broker message(s) not sent before exit");
    }
    return all_ended;
  }

  PreparedTestCase prepare_test_case(const Json& test_case) override {
    auto record = std::make_shared<model::TestCaseDTO>(model::read_test_case(test_case));
    PreparedTestCase prepared;
    prepared.testCaseId = record->id;
    prepared.testCaseName = record->testCaseName;
    prepared.test_execute = [record](const Json& username) {
      execution::TestExecutionController controller;
      const auto answer = controller.test_execute(*record, user_name(username));
      if (execution::TestExecutionController::is_rejected(answer)) throw QueueFull("Queue is full");
    };
    return prepared;
  }

 private:
  std::once_flag python_once_;
  browser::ScreenshotRetention retention_;
};

}  // namespace

void install_pipeline_services() {
  // Start-up calls the factory once, on the main thread, after the
  // environment is complete (production defaults, .env files, agent mode) and
  // before any other thread exists. Everything that must see that environment
  // or must not race with other threads is set up there.
  set_request_services_factory([] {
    // The broker's own .env is read now: writing the environment later, while
    // runs read it, would be a data race.
    reporting::load_broker_env_file();
    // A Python home that cannot serve would fail every run: refuse to start.
    try {
      python::resolve_home();
    } catch (const python::PythonHomeError& e) {
      throw StartupFailure(e.what());
    }
    return std::make_shared<PipelineServices>();
  });
}

}  // namespace korvane::app
