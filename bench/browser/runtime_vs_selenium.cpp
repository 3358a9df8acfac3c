// 200 click and type steps through the step runtime (a generated-style script
// in the embedded interpreter, fixed waits scaled to zero, detail records to
// the reference backend) against the same WebDriver command sequence driven
// by Selenium's Python client, both on one chromedriver and one page.

#include "browser/selenium_helper.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"
#include "python/interpreter.hpp"
#include "python/runtime_module.hpp"
#include "webdriver/service.hpp"
#include "webdriver/session.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

using namespace korvane;

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::stoi(argv[1]) : 200;
  const std::filesystem::path source = KORVANE_SOURCE_DIR;
  devbackend::DevBackend backend;
  backend.start();
  env::set("API_BASE_URL", backend.http_base_url());
  env::set("CDN_BASE_URL", backend.cdn_base_url());
  env::set("KORVANE_AGENT_MODE", "false");
  clock::set_sleep_scale(0);
  // The runtime's console lines would dominate the measurement; keep records only.
  logging::get_logger("testsuite").set_handlers({});
  logging::get_logger("testsuite").set_propagate(false);
  std::freopen("/dev/null", "w", stdout);
  python::start();

  webdriver::ServiceOptions service_options;
  service_options.executable = webdriver::locate_driver("chromedriver", "Chromium");
  // A verbose driver log shows where each step's time goes (command by command).
  if (const auto log = env::get("KORVANE_BENCH_DRIVER_LOG"); log && !log->empty()) {
    service_options.extra_arguments.push_back("--verbose");
    service_options.log_file = *log;
  }
  auto service = std::make_unique<webdriver::DriverService>(service_options);
  service->start();
  const std::string driver_url = service->url();
  const std::string page = backend.http_base_url() + "/pages/browser/steps.html";

  webdriver::BrowserOptions options;
  for (const char* a : {"--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1280,900"})
    options.add_argument(a);
  auto driver = std::make_shared<webdriver::WebDriver>(driver_url, options);
  driver->get(page);
  auto helper = std::make_shared<browser::SeleniumHelper>(driver, nullptr, "bench-run", "bench-suite", nullptr, "bench",
                                                          "test_case_execution_request");
  std::string script = "from korvane_runtime import By, ActionParameterDTO\n";
  for (int i = 0; i < steps; ++i) {
    if (i % 2 == 0)
      script += "seleniumHelper.click(\"" + std::to_string(i + 1) +
                "\", By.ID, \"go\", \"Git\",\"ok\",\"bad\",[ActionParameterDTO(id=1, key='id', value='go', "
                "tagName='button', actionId=1)])\n";
    else
      script += "seleniumHelper.type(\"" + std::to_string(i + 1) +
                "\", By.ID, \"name\", \"Ad\",\"ok\",\"bad\",[ActionParameterDTO(id=2, key='id', value='name', "
                "tagName='input', actionId=2)], \"x\")\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const auto result = python::run_step_script(script, {helper, "bench-suite", "bench"});
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  driver->quit();
  if (!result.ok) {
    std::cerr << result.trace << "\n";
    return 1;
  }

  const auto shots = std::filesystem::temp_directory_path() / "korvane-bench-shots";
  std::filesystem::create_directories(shots);
  const std::string command = "/usr/bin/python3 " + (source / "bench/browser/selenium_baseline.py").string() + " " +
                              driver_url + " " + page + " " + std::to_string(steps) + " " + shots.string();
  double theirs = 0;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &theirs) != 1) theirs = 0;
    ::pclose(p);
  }
  std::filesystem::remove_all(shots);
  service->stop();
  backend.stop();

  std::cerr << "steps: " << steps << " (" << backend.test_log_details().size() << " detail records posted)\n"
            << "korvane runtime:  " << ours << " s (" << ours * 1000 / steps << " ms/step)\n"
            << "selenium-python:  " << theirs << " s (" << theirs * 1000 / steps << " ms/step)\n"
            << "ratio runtime/selenium: " << (theirs > 0 ? ours / theirs : 0) << " (target <= 0.9)\n";
  return theirs > 0 ? 0 : 2;
}
