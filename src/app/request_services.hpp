#pragma once
// The narrow seam between the agent shell and the execution pipeline. The
// request handlers see only this interface; the execution library supplies the
// real implementation through set_request_services_factory(), which the
// agent's main() calls before run_agent(). Without a factory (or when it
// throws ComponentUnavailable) the agent starts without the pipeline: suite
// requests are refused and single test cases get an "Import error: " reply.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvane::app {

using Json = nlohmann::ordered_json;

/// A component of the pipeline cannot be loaded (what() says which and why).
class ComponentUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A setting the services depend on cannot serve (a Python home without a
/// standard library, say): unlike ComponentUnavailable, the agent does not
/// start at all, since no run could succeed. what() names the setting and
/// what is wrong.
class StartupFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The job queue refused the job: twenty jobs are already waiting. The
/// backend gets a failure reply saying so instead of a success reply for a
/// test that will never run.
class QueueFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One single test case read into its record, ready to be queued.
struct PreparedTestCase {
  Json testCaseId;    // the record's id (null when it has none)
  Json testCaseName;  // the record's name, as printed
  /// Queues the "single_test" job with the record and the user name and
  /// returns at once (TestExecutionController.test_execute). Runs on a pool
  /// thread. Throws QueueFull when the queue refused the job.
  std::function<void(const Json& username)> test_execute;
};

class RequestServices {
 public:
  virtual ~RequestServices() = default;

  /// TestExecutionService.execute_tests: runs one suite request to its end on
  /// the calling thread (a thread of the loop's pool). Failures inside the run
  /// are handled there; what escapes is logged by the handler.
  virtual void execute_tests(const Json& scheduler_id, const Json& project_id, const Json& test_suites,
                             const Json& pipeline_preferences_json, const Json& username,
                             const std::string& execution_type) = 0;

  /// Loads the job controller; the first call starts the job queue and its
  /// workers. Throws ComponentUnavailable when that cannot be done.
  virtual void load_job_controller() = 0;

  /// Called on the main thread before a request's work is handed to another
  /// thread. The first call loads what runs need but an idle agent does not
  /// (the embedded interpreter), so that start-up stays short and small.
  virtual void prepare_run() {}

  /// Builds the TestCaseDTO record from the request's "testCase" object;
  /// throws (with the validation text) when the object breaks the record rules.
  virtual PreparedTestCase prepare_test_case(const Json& test_case) = 0;

  /// At process exit, after the link has closed: lets running work end within
  /// a bounded time and stops every browser driver the agent started. True
  /// when nothing runs any more; false when work was abandoned, and the
  /// process must then end without destroying what that work still uses.
  virtual bool shutdown() { return true; }
};

/// How long single test cases still running at exit may take before what
/// holds them is stopped: 30 s, scaled, never below 1 s.
std::chrono::milliseconds run_grace();

using RequestServicesFactory = std::function<std::shared_ptr<RequestServices>()>;

/// Installs the factory that start-up calls once to load the services.
void set_request_services_factory(RequestServicesFactory factory);

struct LoadedServices {
  std::shared_ptr<RequestServices> services;  // null when not loaded
  std::string failure;                        // why not, when not loaded
};

/// Calls the installed factory; throws only the factory's StartupFailure.
LoadedServices load_request_services();

}  // namespace korvane::app
