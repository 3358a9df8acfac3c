// A step on a Grid across a wide-area link: the step runtime (click and type
// steps with their screenshots, records to the reference backend) against
// Selenium's Python client doing the same WebDriver commands, both on the
// `grid` fixture's Grid (standalone, three slots: the runtime's two routes
// and the baseline) reached through a delay
// relay on 127.0.0.2, at 0, 25 and 50 ms each way.
//
// The Grid's external address is the relay, so the WebDriver commands and
// the Grid's DevTools proxy ("se:cdp", the fast route's way to a node
// elsewhere) both cross it. A hub at 127.0.0.1 would be taken for one on
// this machine and the fast route would go straight to the browser's own
// endpoint, past the relay.
//
// Per side and delay: ms per step, round trips per step as the relay counts
// them (a client sending after the other end last spoke), and for the
// runtime its own count (driver requests, connections opened, DevTools
// calls). Each side's steps run in two halves around the baseline.
//
//   build/bench/distance_bench [steps per side, default 20] [delays ms each way, default 0,25,50]

#include "bench/browser/click_type_steps.hpp"
#include "bench/browser/quiet_runtime.hpp"
#include "bench/grid/delay_relay.hpp"
#include "browser/selenium_helper.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"
#include "python/interpreter.hpp"
#include "python/runtime_module.hpp"
#include "webdriver/web_driver.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace korvane;

namespace {

const std::string kFixture = std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/grid/";

int start_grid(const std::string& external_url) {
  const std::string command = "GRID_EXTERNAL_URL='" + external_url + "' " + kFixture + "start.sh '" KORVANE_BINARY_DIR
                              "' 3 >&2";
  if (std::system(command.c_str()) != 0) return 0;
  std::ifstream in(std::string(KORVANE_BINARY_DIR) + "/grid/port");
  int port = 0;
  in >> port;
  return port;
}

void stop_grid() { (void)std::system((kFixture + "stop.sh '" KORVANE_BINARY_DIR "' >&2").c_str()); }

std::string steps_script(int first, int count) { return korvane::bench::click_type_steps(first, count); }

struct Side {
  std::string name;
  double seconds = 0;
  std::uint64_t relay_turns = 0, relay_connections = 0;
  webdriver::WebDriver::RoundTrips own;
};

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::stoi(argv[1]) : 20;
  std::vector<int> delays = {0, 25, 50};
  if (argc > 2) {
    delays.clear();
    std::stringstream in(argv[2]);
    for (std::string d; std::getline(in, d, ',');) delays.push_back(std::stoi(d));
  }
  const std::filesystem::path source = KORVANE_SOURCE_DIR;

  devbackend::DevBackend backend;
  bench::start_quiet_runtime(backend);

  bench::DelayRelay relay("127.0.0.2", std::chrono::minutes(30));
  const int grid_port = start_grid(relay.url());
  if (grid_port == 0) {
    std::cerr << "the Grid did not start\n";
    return 2;
  }
  relay.set_target(grid_port);
  std::cerr << "Grid on 127.0.0.1:" << grid_port << ", reached through the relay at " << relay.url() << "\n";

  const std::string page = backend.http_base_url() + "/pages/browser/steps.html";
  webdriver::BrowserOptions options;
  for (const char* a : {"--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1280,900"})
    options.add_argument(a);
  const auto shots = std::filesystem::temp_directory_path() / "korvane-distance-shots";
  std::filesystem::create_directories(shots);

  struct Row {
    int delay;
    std::vector<Side> sides;
  };
  std::vector<Row> rows;
  int status = 0;
  for (const int delay : delays) {
    relay.set_delay(std::chrono::milliseconds(delay));
    Row row{delay, {}};
    struct Ours {
      const char* name;
      bool fast;
      std::shared_ptr<webdriver::WebDriver> driver;
      std::shared_ptr<browser::SeleniumHelper> helper;
      Side side;
    };
    std::vector<Ours> ours;
    for (const auto& [name, fast] : {std::pair{"agent, fast route through the Grid's proxy", true},
                                     std::pair{"agent, driver route", false}}) {
      std::shared_ptr<webdriver::WebDriver> driver = webdriver::WebDriver::remote(relay.url(), options);
      driver->use_fast_route(fast);
      if (fast && !driver->fast_route()) {
        std::cerr << "the fast route did not open through the Grid's proxy\n";
        return 2;
      }
      auto helper = std::make_shared<browser::SeleniumHelper>(driver, nullptr, "bench-run", "bench-suite", nullptr,
                                                              "bench", "test_case_execution_request");
      ours.push_back({name, fast, driver, helper, Side{name}});
    }
    auto run_ours = [&](Ours& o, int first, int count) {
      o.driver->get(page);
      const std::string script = steps_script(first, count);
      const auto trips = o.driver->round_trips();
      const auto turns = relay.turns(), connections = relay.connections();
      const auto start = std::chrono::steady_clock::now();
      const auto result = python::run_step_script(script, {o.helper, "bench-suite", "bench"});
      o.side.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      o.side.relay_turns += relay.turns() - turns;
      o.side.relay_connections += relay.connections() - connections;
      const auto after = o.driver->round_trips();
      o.side.own.driver += after.driver - trips.driver;
      o.side.own.connections += after.connections - trips.connections;
      o.side.own.devtools += after.devtools - trips.devtools;
      if (!result.ok) {
        std::cerr << result.trace << "\n";
        std::exit(1);
      }
    };
    const int first_half = steps / 2 - (steps / 2) % 2;
    for (auto& o : ours) run_ours(o, 0, first_half);

    Side theirs{"Selenium-Python"};
    const std::string command = "/usr/bin/python3 " + (source / "bench/browser/selenium_baseline.py").string() + " " +
                                relay.url() + " " + page + " " + std::to_string(steps) + " " + shots.string() +
                                " marks";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char line[256];
      std::uint64_t turns = 0, connections = 0;
      while (std::fgets(line, sizeof line, p)) {
        const std::string text(line);
        if (text.rfind("ready", 0) == 0) {
          turns = relay.turns();
          connections = relay.connections();
        } else if (text.rfind("seconds ", 0) == 0) {
          theirs.relay_turns = relay.turns() - turns;
          theirs.relay_connections = relay.connections() - connections;
          theirs.seconds = std::stod(text.substr(8));
        }
      }
      ::pclose(p);
    }
    if (theirs.seconds <= 0) status = 2;
    for (auto it = ours.rbegin(); it != ours.rend(); ++it) run_ours(*it, first_half, steps - first_half);
    for (auto& o : ours) {
      o.driver->quit();
      row.sides.push_back(o.side);
    }
    row.sides.push_back(theirs);
    rows.push_back(row);
    std::cerr << "delay " << delay << " ms each way done\n";
  }
  std::filesystem::remove_all(shots);
  stop_grid();
  backend.stop();

  std::fprintf(stderr, "%d steps per side (click and type alternating, each with its screenshot)\n\n", steps);
  std::fprintf(stderr, "| delay each way | side | ms/step | round trips/step (relay) | connections/step | own count/step "
              "(driver + connections + DevTools) | against Selenium-Python |\n|---|---|---|---|---|---|---|\n");
  for (const auto& row : rows) {
    const Side& baseline = row.sides.back();
    for (const auto& s : row.sides) {
      const bool is_baseline = &s == &baseline;
      char own[96] = "–";
      if (!is_baseline)
        std::snprintf(own, sizeof own, "%.2f (%.2f + %.2f + %.2f)", static_cast<double>(s.own.total()) / steps,
                      static_cast<double>(s.own.driver) / steps, static_cast<double>(s.own.connections) / steps,
                      static_cast<double>(s.own.devtools) / steps);
      std::fprintf(stderr, "| %d ms | %s | %.1f | %.2f | %.2f | %s | %.2f× |\n", row.delay, s.name.c_str(),
                  s.seconds * 1000 / steps, static_cast<double>(s.relay_turns) / steps,
                  static_cast<double>(s.relay_connections) / steps, own,
                  baseline.seconds > 0 ? s.seconds / baseline.seconds : 0.0);
    }
  }
  return status;
}
