// A real suite through the agent program in agent mode (its visible
// Chromium under Xvfb, waits scaled to 0.001), pushed by the reference
// backend: one case of 10 and one of 110 alternating type and click steps,
// timed from the push to the suite's last run record; the difference over
// the 100 extra steps is the cost of a step, without start-up and the run's
// own records. Once on the DevTools fast path (the default) and once with
// KORVANE_FAST_PATH=0, against Selenium's Python client doing the same
// commands per step (bench/browser/selenium_baseline.py, headless, on its
// own chromedriver).
//
//   bench_suite_steps

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/requests.hpp"
#include "support/chromium_support.hpp"
#include "webdriver/drivers/service.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace korvane::e2e;
using Clock = std::chrono::steady_clock;

// One case of `steps` steps on steps.html: type into #name, click #go, in turn.
Json steps_suite(std::int64_t id, const std::string& page, int steps) {
  Json list = Json::array(), bindings = Json::array();
  for (int i = 0; i < steps; ++i) {
    const std::int64_t sid = id * 1000 + i + 1;
    if (i % 2 == 0) {
      list.push_back(step(sid, i + 1, action(sid * 10, "type", "Ad", Json::array({locator(sid * 100, "ID", "name", sid * 10)})),
                          {{"name", ""}}));
      bindings.push_back(binding(sid, id, id, sid, "name", "x"));
    } else {
      list.push_back(step(sid, i + 1,
                          action(sid * 10, "click", "Git", Json::array({locator(sid * 100, "ID", "go", sid * 10, "button")}))));
    }
  }
  return suite(id, Json::array({test_case(id, "Steps", page, list)}), bindings);
}

// Seconds from the push of a suite of `steps` steps to its last run record.
double suite_seconds(AgentSession& s, std::int64_t scheduler, int steps) {
  const auto start = Clock::now();
  s.push(suite_request(scheduler, Json::array({steps_suite(scheduler, s.page("browser/steps.html"), steps)}), "bench.user"));
  if (!s.wait_until([&] { return s.logs_of_scheduler(scheduler).size() >= 3; }, std::chrono::minutes(3))) {
    std::fprintf(stderr, "the suite did not finish:\n%s\n", s.output().c_str());
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (s.logs_of_scheduler(scheduler).back().value("status", std::string()) != "COMPLETED") {
    std::fprintf(stderr, "the suite failed:\n%s\n", s.output().c_str());
    std::exit(1);
  }
  return seconds;
}

double agent_ms_per_step(bool fast) {
  // Waits scaled to almost nothing, not to 0: the link's idle limit scales
  // too, and at 0 it is its floor of 1 ms, so the link is dropped as silent
  // between two suites. The attempt deadline off.
  std::map<std::string, std::string> env{{"KORVANE_SLEEP_SCALE", "0.001"}, {"KORVANE_ATTEMPT_TIMEOUT", "0"}};
  if (!fast) env["KORVANE_FAST_PATH"] = "0";
  AgentSession s(false, env, std::filesystem::path(KORVANE_SOURCE_DIR) / "tests" / "pages");
  if (!s.subscribed() || !s.pipeline_loaded()) {
    std::fprintf(stderr, "the agent did not come up:\n%s\n", s.output().c_str());
    std::exit(1);
  }
  suite_seconds(s, 1, 4);  // the browser opens and warms up
  const double short_run = suite_seconds(s, 2, 10), long_run = suite_seconds(s, 3, 110);
  s.finish();
  return (long_run - short_run) * 1000 / 100;
}

double selenium_ms_per_step(const std::string& page) {
  korvane::webdriver::ServiceOptions options;
  options.executable = korvane::testing::find_chromedriver();
  korvane::webdriver::DriverService service(options);
  service.start();
  const auto shots = std::filesystem::temp_directory_path() / "korvane-bench-suite-shots";
  std::filesystem::create_directories(shots);
  const std::string command = "/usr/bin/python3 " KORVANE_SOURCE_DIR "/bench/browser/selenium_baseline.py " +
                              service.url() + " " + page + " 100 " + shots.string();
  double seconds = 0;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
    ::pclose(p);
  }
  std::filesystem::remove_all(shots);
  service.stop();
  return seconds * 1000 / 100;
}

}  // namespace

int main() {
  ::setenv("KORVANE_SOURCE_DIR", KORVANE_SOURCE_DIR, 0);
  const double fast = agent_ms_per_step(true);
  const double driver = agent_ms_per_step(false);
  // The baseline's page: the same file, served the same way.
  korvane::devbackend::Options options;
  options.pages_dir = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests" / "pages";
  korvane::devbackend::DevBackend backend(options);
  backend.start();
  const double selenium = selenium_ms_per_step(backend.http_base_url() + "/pages/browser/steps.html");
  backend.stop();
  std::printf("per step, from suites of 10 and 110 type/click steps through the agent in agent mode\n");
  std::printf("%-34s %8s %10s\n", "side", "ms/step", "vs selenium");
  const auto row = [&](const char* name, double ms) {
    std::printf("%-34s %8.1f %9.2fx\n", name, ms, selenium > 0 ? ms / selenium : 0.0);
  };
  row("agent, DevTools fast path", fast);
  row("agent, KORVANE_FAST_PATH=0", driver);
  row("selenium-python (same commands)", selenium);
  return selenium > 0 ? 0 : 2;
}
