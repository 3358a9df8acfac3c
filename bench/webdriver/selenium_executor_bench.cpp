// selenium's WebDriver on the runtime's command executor against selenium's
// own HTTP executor, per command, on one headless Chromium session; the
// measuring is done by selenium_executor.py in the embedded interpreter.
//
//   selenium_executor_bench [iterations]     (default 200)

#include "browser/selenium_helper.hpp"
#include "python/interpreter.hpp"
#include "python/runtime_module.hpp"
#include "python/step_driver.hpp"
#include "support/chromium_support.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"

#include <pybind11/embed.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace py = pybind11;
using namespace korvane;
namespace kt = korvane::testing;

int main(int argc, char** argv) {
  // An argument below 10, or one that atoi turns into 0 such as "abc", runs ten iterations; 200
  // applies just when no argument is given.
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  kt::TempDir profile("korvane-selenium-bench");
  webdriver::ServiceOptions so;
  so.executable = kt::find_chromedriver();
  if (so.executable.empty()) {
    std::fprintf(stderr, "chromedriver not found\n");
    return 1;
  }
  webdriver::BrowserOptions options;
  options.arguments = kt::chromium_test_arguments(profile.path());
  auto service = std::make_unique<webdriver::DriverService>(so);
  service->start();
  // The address has to be read here: the next line moves the service into the driver, which leaves
  // this pointer null.
  const std::string url = service->url();
  auto driver = std::make_shared<webdriver::WebDriver>(std::move(service), options);

  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/bench/webdriver/selenium_executor.py");
  std::stringstream source;
  source << in.rdbuf();

  python::start();
  int status = 0;
  {
    // The lock is declared first in this block, so it is destroyed last: the helper and the Python
    // objects below drop their references while the GIL is still held.
    py::gil_scoped_acquire gil;
    auto helper = std::make_shared<browser::SeleniumHelper>(driver, nullptr, "bench", "bench", nullptr, "bench",
                                                            "test_case_execution_request");
    python::import_runtime_module();
    if (!python::selenium_step_driver()) {
      std::fprintf(stderr, "the selenium package is not importable\n");
      return 1;
    }
    py::dict ns;
    ns["ours"] = python::step_driver(py::cast(helper));
    ns["server_url"] = url;
    ns["iterations"] = iterations;
    const auto result = python::run_script(source.str(), ns);
    if (!result) {
      // A failed script sets the status instead of returning, so the namespace is still cleared
      // and the browser still quit below.
      std::fprintf(stderr, "%s\n", result.trace.c_str());
      status = 1;
    }
    // Dropping the namespace's references here, under the GIL, comes before the session they work
    // on is ended by quit().
    ns.clear();
  }
  driver->quit();
  return status;
}
