// 200 click and type steps through the step runtime (a generated-style script
// in the embedded interpreter, fixed waits scaled to zero, detail records to
// the reference backend) against the same WebDriver command sequence driven
// by Selenium's Python client, all on one chromedriver and one page. The
// runtime runs three times, each in its own session: on the DevTools fast
// path (its default with Chromium), on the driver's route with screenshots
// through the driver's DevTools endpoint, and on W3C commands alone. Where
// WebKitWebDriver is installed, a fourth session runs the same steps on
// WebKit (the Safari platform: MiniBrowser, visible, on the display in
// DISPLAY or an Xvfb of its own), W3C commands being its only route. Where
// Firefox is installed, one more runs them on headless Firefox with no
// driver program (the driver inside the agent speaks WebDriver BiDi to it),
// and its peer is puppeteer-core (from npm, installed at run time into the
// build folder) doing the same steps over BiDi on a Firefox of its own.
//
// On a small machine the browser's own work (screenshots above all) is most
// of every step, so the wall-time ratio mostly shows the browser's noise. The
// driver's verbose log gives each command's time inside the driver; what is
// left of a step is the client side (client library, runtime, records), which
// is reported for both sides as well.
//
//   bench_browser_runtime [steps]     (default 200)
//   KORVANE_BENCH_DRIVER_LOG=path     keeps the driver log there
//   KORVANE_WEBKIT_NO_SANDBOX=1       needed for the WebKit row as root
//   KORVANE_FIREFOX_BINARY=path       the Firefox of the Firefox rows

#include "click_type_steps.hpp"
#include "quiet_runtime.hpp"
#include "browser/firefox_engine.hpp"
#include "browser/korvane_helper.hpp"
#include "browser/selenium_helper.hpp"
#include "browser/webkit_engine.hpp"
#include "support/chromium_support.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"
#include "python/interpreter.hpp"
#include "python/runtime_module.hpp"
#include "webdriver/bidi/firefox_program.hpp"
#include "webdriver/devtools/fast_route.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace korvane;

namespace {

// Time spent inside the driver and between commands for one session, counted
// from each opening of the page to the next opening or the quit.
struct SessionTimes {
  int commands = 0;
  double in_driver = 0;  // seconds
  double between = 0;    // seconds: the client side
};

// Reads lines like "[1797312561.057][INFO]: [<session>] COMMAND Navigate {".
// Sessions come back in the order they first appear.
std::vector<SessionTimes> driver_times(const std::filesystem::path& log) {
  struct State {
    SessionTimes times;
    bool measuring = false;
    double command_start = 0, last_response = -1;
  };
  std::map<std::string, State> sessions;
  std::vector<std::string> order;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 20 || line[0] != '[') continue;
    const auto stamp_end = line.find(']');
    const auto id_start = line.find("]: [", stamp_end);
    if (stamp_end == std::string::npos || id_start == std::string::npos) continue;
    const auto id_end = line.find("] ", id_start + 4);
    if (id_end == std::string::npos) continue;
    const std::string id = line.substr(id_start + 4, id_end - id_start - 4);
    const std::string rest = line.substr(id_end + 2);
    const bool command = rest.starts_with("COMMAND "), response = rest.starts_with("RESPONSE ");
    if (!command && !response) continue;
    const std::string name = rest.substr(rest.find(' ') + 1, rest.find_first_of(" {", rest.find(' ') + 1) - rest.find(' ') - 1);
    const double t = std::stod(line.substr(1, stamp_end - 1));
    if (!sessions.contains(id)) order.push_back(id);
    State& s = sessions[id];
    if (name == "InitSession" || name == "Navigate" || name == "Quit") {
      s.measuring = name == "Navigate" && response;
      s.last_response = s.measuring ? t : -1;
      continue;
    }
    if (!s.measuring) continue;
    if (command) {
      if (s.last_response >= 0) s.times.between += t - s.last_response;
      s.command_start = t;
      ++s.times.commands;
    } else {
      s.times.in_driver += t - s.command_start;
      s.last_response = t;
    }
  }
  std::vector<SessionTimes> out;
  for (const auto& id : order) out.push_back(sessions[id].times);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::stoi(argv[1]) : 200;
  const std::filesystem::path source = KORVANE_SOURCE_DIR;
  devbackend::DevBackend backend;
  bench::start_quiet_runtime(backend);

  webdriver::ServiceOptions service_options;
  service_options.executable = webdriver::locate_driver("chromedriver", "Chromium");
  const auto kept_log = env::get("KORVANE_BENCH_DRIVER_LOG");
  const std::filesystem::path driver_log = kept_log && !kept_log->empty()
                                               ? std::filesystem::path(*kept_log)
                                               : std::filesystem::temp_directory_path() / "korvane-bench-driver.log";
  std::filesystem::remove(driver_log);  // the driver appends
  service_options.extra_arguments.push_back("--verbose");
  service_options.log_file = driver_log;
  auto service = std::make_unique<webdriver::DriverService>(service_options);
  service->start();
  const std::string driver_url = service->url();
  const std::string page = backend.http_base_url() + "/pages/browser/steps.html";

  webdriver::BrowserOptions options;
  for (const char* a : {"--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1280,900"})
    options.add_argument(a);
  // One session per route: the DevTools fast path (the default with
  // Chromium), the driver's route with DevTools screenshots, and the W3C
  // commands alone.
  struct Route {
    const char* name;
    std::shared_ptr<webdriver::WebDriver> driver;
    std::shared_ptr<browser::SeleniumHelper> helper;
    double seconds = 0;
    std::uint64_t round_trips = 0;
  };
  std::vector<Route> routes;
  struct Choice {
    const char* name;
    bool fast, devtools_screenshots;
  };
  for (const Choice c : {Choice{"fast path", true, true}, Choice{"driver, DevTools screenshots", false, true},
                         Choice{"driver, W3C screenshots", false, false}}) {
    auto driver = std::make_shared<webdriver::WebDriver>(driver_url, options);
    driver->use_devtools_screenshots(c.devtools_screenshots);
    driver->use_fast_route(c.fast);
    auto helper = std::make_shared<browser::SeleniumHelper>(driver, nullptr, "bench-run", "bench-suite", nullptr,
                                                            "bench", "test_case_execution_request");
    routes.push_back({c.name, driver, helper});
  }
  // WebKit, where it can run here.
  std::unique_ptr<testing::XvfbDisplay> display;
  std::unique_ptr<browser::KorvaneHelper> webkit;
  std::string webkit_missing;
  if (webdriver::find_on_path(browser::kWebKitDriverName).empty()) {
    webkit_missing = std::string(browser::kWebKitDriverName) + " is not installed";
  } else {
    try {
      if (env::get_or("DISPLAY", "").empty()) {
        display = std::make_unique<testing::XvfbDisplay>();
        env::set("DISPLAY", display->display());
      }
      webkit = std::make_unique<browser::KorvaneHelper>();
      webkit->prepare_web_driver("safari", "remote");
      auto helper = std::make_shared<browser::SeleniumHelper>(webkit->driver(), nullptr, "bench-run", "bench-suite",
                                                              nullptr, "bench", "test_case_execution_request");
      routes.push_back({"WebKit (W3C route)", webkit->driver(), helper});
    } catch (const std::exception& e) {
      webkit_missing = e.what();
      webkit.reset();
    }
  }
  // Firefox with no driver program, where it is installed.
  std::filesystem::path firefox_binary;
  std::string firefox_missing;
  try {
    firefox_binary = browser::find_firefox();
    auto ff = webdriver::BrowserOptions::firefox();
    ff.add_argument("--headless").add_argument("--window-size=1280,900");
    auto driver = browser::start_firefox_bidi(ff, firefox_binary);
    auto helper = std::make_shared<browser::SeleniumHelper>(driver, nullptr, "bench-run", "bench-suite", nullptr,
                                                            "bench", "test_case_execution_request");
    routes.push_back({"Firefox (BiDi, no driver program)", driver, helper});
  } catch (const std::exception& e) {
    firefox_missing = e.what();
  }
  // Our steps run in halves around the baseline (A-B-C-B-A), so that drift in
  // the browser's speed over the run hits every side alike.
  auto run_ours = [&](Route& route, int first, int count) {
    route.driver->get(page);
    const std::string script = bench::click_type_steps(first, count);
    const auto trips_before = route.driver->round_trips().total();
    const auto start = std::chrono::steady_clock::now();
    const auto result = python::run_step_script(script, {route.helper, "bench-suite", "bench"});
    route.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    route.round_trips += route.driver->round_trips().total() - trips_before;
    if (!result.ok) {
      std::cerr << result.trace << "\n";
      std::exit(1);
    }
  };

  const auto shots = std::filesystem::temp_directory_path() / "korvane-bench-shots";
  std::filesystem::create_directories(shots);
  const std::string command = "/usr/bin/python3 " + (source / "bench/browser/selenium_baseline.py").string() + " " +
                              driver_url + " " + page + " " + std::to_string(steps) + " " + shots.string();
  const int first_half = steps / 2 - (steps / 2) % 2;  // even, so the halves keep the click/type order
  for (auto& route : routes) run_ours(route, 0, first_half);
  double theirs = 0;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &theirs) != 1) theirs = 0;
    ::pclose(p);
  }
  // puppeteer-core on a Firefox of its own, the same binary and window.
  double puppeteer = 0;
  std::string puppeteer_missing = firefox_missing;
  if (puppeteer_missing.empty()) {
    const auto npm_dir = std::filesystem::path(KORVANE_BUILD_DIR) / "npm-puppeteer";
    const std::string install = "/bin/bash " + (source / "bench/browser/install_puppeteer.sh").string() + " " +
                                npm_dir.string() + " 1>&2";
    if (std::system(install.c_str()) != 0) {
      puppeteer_missing = "puppeteer-core could not be installed from the npm registry";
    } else {
      webdriver::bidi::FirefoxOptions peer_options;
      peer_options.binary = firefox_binary;
      peer_options.window_width = 1280;
      peer_options.window_height = 900;
      auto peer = webdriver::bidi::FirefoxProgram::start(peer_options);
      const std::string peer_command = "KORVANE_PUPPETEER_DIR=" + npm_dir.string() + " node " +
                                       (source / "bench/browser/puppeteer_baseline.mjs").string() + " " +
                                       peer->ws_url() + " " + page + " " + std::to_string(steps) + " " +
                                       shots.string();
      if (FILE* p = ::popen(peer_command.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &puppeteer) != 1) puppeteer = 0;
        ::pclose(p);
      }
      peer->stop();
      if (puppeteer <= 0) puppeteer_missing = "puppeteer-core's run failed";
    }
  }
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) run_ours(*it, first_half, steps - first_half);
  const auto fast_answers = routes[0].driver->fast_route_answers();
  double fast_commands_ms = 0, fast_screenshots_ms = 0;
  if (const auto* fast = fast_route_of(routes[0].driver->session())) {
    fast_commands_ms = std::chrono::duration<double, std::milli>(fast->command_time()).count();
    fast_screenshots_ms = std::chrono::duration<double, std::milli>(fast->screenshot_time()).count();
  }
  for (auto& route : routes) route.driver->quit();
  webkit.reset();
  std::filesystem::remove_all(shots);
  service->stop();
  backend.stop();

  std::cerr << "steps: " << steps << " per side (" << backend.test_log_details().size() << " detail records posted)\n";
  for (const auto& route : routes)
    std::cerr << "korvane runtime, " << route.name << ": " << route.seconds << " s ("
              << route.seconds * 1000 / steps << " ms/step, " << static_cast<double>(route.round_trips) / steps
              << " round trips/step), ratio to selenium-python " << (theirs > 0 ? route.seconds / theirs : 0) << "\n";
  if (!webkit_missing.empty()) std::cerr << "WebKit: not measured (" << webkit_missing << ")\n";
  if (!firefox_missing.empty()) std::cerr << "Firefox: not measured (" << firefox_missing << ")\n";
  if (puppeteer > 0) {
    std::cerr << "puppeteer-core on Firefox over BiDi (peer): " << puppeteer << " s (" << puppeteer * 1000 / steps
              << " ms/step)\n";
    for (const auto& route : routes)
      if (route.name == std::string("Firefox (BiDi, no driver program)"))
        std::cerr << "ratio korvane Firefox/puppeteer-core: " << route.seconds / puppeteer << " (target <= 1)\n";
  } else if (firefox_missing.empty()) {
    std::cerr << "puppeteer-core: not measured (" << puppeteer_missing << ")\n";
  }
  std::cerr << "selenium-python (baseline): " << theirs << " s (" << theirs * 1000 / steps << " ms/step)\n"
            << "ratio runtime/selenium: " << (theirs > 0 ? routes[0].seconds / theirs : 0) << " (target <= 0.5)\n"
            << "commands the fast path answered over DevTools: " << fast_answers << " ("
            << static_cast<double>(fast_answers) / steps << " per step)\n"
            << "fast path, a step's time: DevTools commands " << fast_commands_ms / steps << " ms, screenshot "
            << fast_screenshots_ms / steps << " ms, the rest (runtime, interpreter, records, driver) "
            << routes[0].seconds * 1000 / steps - (fast_commands_ms + fast_screenshots_ms) / steps << " ms\n";
  const auto times = driver_times(driver_log);
  if (!kept_log || kept_log->empty()) std::filesystem::remove(driver_log);
  // Sessions appear in the driver log in the order they were opened.
  if (times.size() == 4) {
    const char* names[] = {"korvane runtime, fast path", "korvane runtime, driver, DevTools screenshots",
                           "korvane runtime, driver, W3C screenshots", "selenium-python"};
    for (int i = 0; i < 4; ++i)
      std::cerr << names[i] << ": " << times[i].commands << " commands, in the driver "
                << times[i].in_driver * 1000 / steps << " ms/step, client side " << times[i].between * 1000 / steps
                << " ms/step\n";
    if (times[3].between > 0)
      std::cerr << "client-side ratio runtime (driver, DevTools screenshots)/selenium: "
                << times[1].between / times[3].between << "\n";
  }
  return theirs > 0 ? 0 : 2;
}
