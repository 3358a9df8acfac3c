// Backend mode on a Selenium Grid against local browsers: a backend-mode
// agent runs the same single test cases (typing and clicking on the demo
// page) once with local headless browsers, at most N at a time, and once with
// every case sent to a Grid of N slots (KORVANE_DEFAULT_PLATFORM=remote, all
// pushed at once, so the Grid's queue does the waiting), for N = 2 and 4, in
// one run. A last row runs every case at once locally, as the agent does
// when nothing holds it back. The Grid is the tests' fixture (the npm
// registry's jar on Debian's Java, standalone), restarted with N slots.
//
//   build/bench/grid_bench [cases, default 20] [steps per case, default 10]

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/requests.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvane::e2e;
using Clock = std::chrono::steady_clock;

const std::string kFixture = std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/grid/";

std::size_t finished_runs(const AgentSession& s, std::size_t* failed = nullptr) {
  std::size_t n = 0;
  if (failed) *failed = 0;
  for (const auto& r : s.logs_of_scheduler(0)) {
    const auto status = r.value("status", std::string());
    n += status == "COMPLETED" || status == "FAILED";
    if (failed) *failed += status == "FAILED";
  }
  return n;
}

std::string start_grid(int slots) {
  const std::string command = kFixture + "start.sh '" KORVANE_BINARY_DIR "' " + std::to_string(slots) + " >&2";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(std::string(KORVANE_BINARY_DIR) + "/grid/port");
  int port = 0;
  in >> port;
  return port > 0 ? "http://127.0.0.1:" + std::to_string(port) : std::string();
}

void stop_grid() { (void)std::system((kFixture + "stop.sh '" KORVANE_BINARY_DIR "' >&2").c_str()); }

struct Row {
  std::string name;
  double seconds = 0;
  std::size_t failed = 0;
};

/// Runs `cases` single test cases on a fresh backend-mode agent and gives the
/// time from the first push to the last run record. With `at_a_time` > 0 the
/// next case is pushed only when fewer than that many are in progress.
bool run(const std::string& name, const std::string& hub, int cases, int steps, int at_a_time, Row& row) {
  std::map<std::string, std::string> env{{"KORVANE_DEFAULT_PLATFORM", hub.empty() ? "Chrome" : "remote"},
                                         // The queue's own 300 s, at the tests' time scale of 0.05.
                                         {"KORVANE_HUB_SESSION_TIMEOUT", "6600"}};
  if (!hub.empty()) env["SELENIUM_HUB_URL"] = hub;
  AgentSession s(false, env, {}, {"--backend-mode"});
  if (!s.subscribed() || !s.pipeline_loaded()) {
    std::fprintf(stderr, "the agent did not come up:\n%s\n", s.output().c_str());
    return false;
  }
  const auto started = Clock::now();
  int pushed = 0;
  while (finished_runs(s) < static_cast<std::size_t>(cases)) {
    while (pushed < cases && (at_a_time <= 0 || pushed - static_cast<int>(finished_runs(s)) < at_a_time)) {
      ++pushed;
      s.push(test_case_request(typing_case(20'000 + pushed, s.page(), steps), "grid.bench"));
    }
    const std::size_t done = finished_runs(s);
    if (!s.wait_until([&] { return finished_runs(s) > done; }, std::chrono::minutes(5))) {
      std::fprintf(stderr, "%s: no run finished in five minutes:\n%s\n", name.c_str(), s.output().c_str());
      return false;
    }
  }
  row = {name, std::chrono::duration<double>(Clock::now() - started).count(), 0};
  finished_runs(s, &row.failed);
  return s.finish() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int cases = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int steps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  ::setenv("KORVANE_SOURCE_DIR", KORVANE_SOURCE_DIR, 0);  // the demo pages the backend serves
  std::vector<Row> rows;
  for (const int slots : {2, 4}) {
    Row local, grid;
    if (!run("local, " + std::to_string(slots) + " at a time", "", cases, steps, slots, local)) return 1;
    const std::string hub = start_grid(slots);
    const bool ok = !hub.empty() && run("Grid, " + std::to_string(slots) + " slots", hub, cases, steps, 0, grid);
    stop_grid();
    if (!ok) return 1;
    rows.push_back(local);
    rows.push_back(grid);
  }
  Row all;
  if (!run("local, all at once", "", cases, steps, 0, all)) return 1;
  rows.push_back(all);

  std::printf("%d single test cases of %d steps each, backend mode\n", cases, steps);
  std::printf("%-22s %9s %10s %7s %14s\n", "where", "seconds", "cases/min", "failed", "vs local same");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const bool grid_row = r.name.rfind("Grid", 0) == 0;
    std::printf("%-22s %9.1f %10.1f %7zu", r.name.c_str(), r.seconds, 60.0 * cases / r.seconds, r.failed);
    if (grid_row) std::printf(" %13.2fx", r.seconds / rows[i - 1].seconds);
    std::printf("\n");
  }
  return 0;
}
