// The whole pipeline under load, in backend mode (headless Chromium, a fresh
// session per attempt): N single test-case jobs of M steps each, first all
// queued at once through the job queue, then, in the same run, one after
// another on the same orchestrator. Prints both wall times, their ratio and
// whether every step record and every run record reached the reference
// backend. Local sessions are limited by the browser slots
// (KORVANE_BROWSER_SLOTS, default from the number of cores). Run by hand:
//
//   build/bench/pipeline_bench [jobs=20] [steps=10]
//
// KORVANE_SLEEP_SCALE defaults to 0.05 here (as in the tests); set it to 1
// for production pauses. Broker publications go to a port where nobody
// listens unless RABBITMQ_HOST/RABBITMQ_PORT are set.

#include "browser/browser_slots.hpp"
#include "devbackend/dev_backend.hpp"
#include "execution/job_queue.hpp"
#include "execution/job_controller.hpp"
#include "execution/run_orchestration.hpp"
#include "support/ports.hpp"
#include "integration/e2e/requests.hpp"
#include "model/reader.hpp"
#include "python/interpreter.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

using korvane::e2e::Json;
using Clock = std::chrono::steady_clock;

void set_default(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 0); }

/// Test cases numbered from `first_id`.
std::vector<korvane::model::TestCaseDTO> make_cases(std::int64_t first_id, int jobs, int steps, const std::string& page) {
  std::vector<korvane::model::TestCaseDTO> out;
  for (int i = 0; i < jobs; ++i)
    out.push_back(korvane::model::read_test_case(korvane::e2e::typing_case(first_id + i, page, steps)));
  return out;
}

struct Check {
  std::size_t runs_completed = 0;   // runs with exactly one COMPLETED record
  std::size_t runs_complete = 0;    // runs whose every step posted SUCCESS
  std::size_t step_records = 0;
};

/// Looks at the records of the runs whose cases are numbered [first_id, first_id + jobs).
Check check(const korvane::devbackend::DevBackend& backend, std::int64_t first_id, int jobs, int steps) {
  // Step ids of a case are case_id * 100 + 1 .. + steps (see typing_case).
  std::map<std::string, std::set<std::int64_t>> passed_steps;  // suite run id -> steps with SUCCESS
  std::map<std::string, std::int64_t> case_of_run;
  Check c;
  for (const auto& d : backend.test_log_details()) {
    const Json& id = d["testStepId"];
    const std::int64_t step = id.is_number() ? id.get<std::int64_t>() : std::atoll(id.get<std::string>().c_str());
    const std::int64_t case_id = step / 100;
    if (case_id < first_id || case_id >= first_id + jobs) continue;
    ++c.step_records;
    const std::string run = d.value("suiteRuntimeId", std::string());
    case_of_run[run] = case_id;
    if (d.value("status", std::string()) == "SUCCESS") passed_steps[run].insert(step);
  }
  std::map<std::string, int> completed;
  for (const auto& r : backend.test_logs())
    if (case_of_run.count(r.value("suiteRuntimeId", std::string())) && r.value("status", std::string()) == "COMPLETED")
      ++completed[r.value("suiteRuntimeId", std::string())];
  for (const auto& [run, n] : completed)
    if (n == 1) ++c.runs_completed;
  for (const auto& [run, set] : passed_steps)
    if (set.size() == static_cast<std::size_t>(steps)) ++c.runs_complete;
  return c;
}

bool wait_for_runs(const korvane::devbackend::DevBackend& backend, std::int64_t first_id, int jobs, int steps) {
  return backend.wait_until(
      [&](const korvane::devbackend::DevBackend& b) {
        return check(b, first_id, jobs, steps).runs_completed >= static_cast<std::size_t>(jobs);
      },
      std::chrono::minutes(10));
}

void report(const char* label, double seconds, const Check& c, int jobs, int steps) {
  std::printf("%-12s %8.2f s   runs with one COMPLETED: %zu/%d   runs with every step SUCCESS: %zu/%d   step records: %zu\n",
              label, seconds, c.runs_completed, jobs, c.runs_complete, jobs, c.step_records);
  (void)steps;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 20;
  const int steps = argc > 2 ? std::atoi(argv[2]) : 10;
  if (jobs < 1 || jobs > 20 || steps < 1) {
    std::fprintf(stderr, "usage: %s [jobs 1..20] [steps >= 1]\n", argv[0]);
    return 2;
  }

  korvane::devbackend::Options options;
  options.pages_dir = std::filesystem::path(KORVANE_SOURCE_DIR) / "examples" / "demo" / "pages";
  korvane::devbackend::DevBackend backend(options);
  backend.start();

  // Backend mode: headless browsers, a fresh session for every attempt.
  ::setenv("KORVANE_AGENT_MODE", "false", 1);
  set_default("KORVANE_SLEEP_SCALE", "0.05");
  ::setenv("API_BASE_URL", backend.http_base_url().c_str(), 1);
  ::setenv("CDN_BASE_URL", backend.cdn_base_url().c_str(), 1);
  set_default("RABBITMQ_HOST", "127.0.0.1");
  set_default("RABBITMQ_PORT", std::to_string(korvane::testing::closed_port()));
  set_default("RABBITMQ_USERNAME", "bench");
  set_default("RABBITMQ_PASSWORD", "bench");
  const auto work = std::filesystem::temp_directory_path() / ("korvane-pipeline-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);  // screenshots and logs land here

  korvane::python::start();
  const std::string page = backend.http_base_url() + "/pages/signup.html";
  std::printf("pipeline bench: %d single test-case jobs x %d steps, backend mode, sleep scale %s, browser slots %zu\n",
              jobs, steps, std::getenv("KORVANE_SLEEP_SCALE"), korvane::browser::BrowserSlots::local().capacity());

  auto writer = korvane::execution::shared_test_writer_service();

  // Sequential baseline: one run after another on this thread.
  const std::int64_t seq_first = 100;
  auto seq_cases = make_cases(seq_first, jobs, steps, page);
  const auto t0 = Clock::now();
  for (auto& c : seq_cases) writer->test_write_test(c, std::string("bench-seq"));
  const double sequential = std::chrono::duration<double>(Clock::now() - t0).count();
  wait_for_runs(backend, seq_first, jobs, steps);
  const Check seq_check = check(backend, seq_first, jobs, steps);

  // Concurrent: every job queued at once; the clock stops when the last
  // run's COMPLETED record has arrived.
  const std::int64_t conc_first = 200;
  auto conc_cases = make_cases(conc_first, jobs, steps, page);
  korvane::execution::JobQueue queue(korvane::execution::JobQueue::kWorkers, korvane::execution::JobQueue::kCapacity);
  korvane::execution::TestExecutionController controller(queue, writer);
  const auto t1 = Clock::now();
  std::size_t refused = 0;
  for (auto& c : conc_cases)
    if (korvane::execution::TestExecutionController::is_rejected(controller.test_execute(c, std::string("bench-conc"))))
      ++refused;
  const bool all_arrived = wait_for_runs(backend, conc_first, jobs, steps);
  const double concurrent = std::chrono::duration<double>(Clock::now() - t1).count();
  const Check conc_check = check(backend, conc_first, jobs, steps);

  report("sequential", sequential, seq_check, jobs, steps);
  report("concurrent", concurrent, conc_check, jobs, steps);
  const double speed_up = concurrent > 0 ? sequential / concurrent : 0.0;
  std::printf("speed-up (sequential / concurrent): %.2fx (target >= 1.0: %s)   refused by the queue: %zu   all runs arrived: %s\n",
              speed_up, speed_up >= 1.0 ? "met" : "NOT met", refused, all_arrived ? "yes" : "NO");

  std::error_code ec;
  std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
  std::filesystem::remove_all(work, ec);
  backend.stop();
  const bool ok = all_arrived && refused == 0 && seq_check.runs_complete == static_cast<std::size_t>(jobs) &&
                  conc_check.runs_complete == static_cast<std::size_t>(jobs);
  // The process-wide interpreter and any queue workers are not torn down.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
