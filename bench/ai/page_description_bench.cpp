// The page description of a page with 300 interactive elements (and a few
// hidden ones), read the reference way (one WebDriver request per display
// state, tag, text and attribute of every candidate) and the way the runtime
// reads it (one script per selector), on one headless Chromium, pauses scaled
// to zero. Both must give the same description; the ratio is the figure.
//
//   bench_ai_page_description [repeats]   (default 3; the script reading runs
//                                          before and after the reference one)

#include "browser/ai_steps.hpp"
#include "browser/selenium_helper.hpp"
#include "common/clock.hpp"
#include "common/logging.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>

using namespace korvane;

namespace {

// 120 links, 80 buttons, 60 inputs, 20 text areas, 20 lists: 300 visible
// elements with the usual mix of attributes, plus 30 hidden ones.
const char* kBuildPage = R"JS(
const body = document.body;
let html = '<h1>Çok elemanlı sayfa</h1>';
for (let i = 0; i < 120; ++i)
  html += `<a href="/sayfa/${i}" class="nav link-${i % 7}" title="Bağlantı ${i}">Bağlantı ${i}</a> `;
for (let i = 0; i < 80; ++i)
  html += `<button id="btn-${i}" type="button" class="btn" aria-label="Düğme ${i}" onclick="void 0">Düğme ${i}</button>`;
for (let i = 0; i < 60; ++i)
  html += `<input name="alan-${i}" type="text" placeholder="Alan ${i}" value="değer ${i}">`;
for (let i = 0; i < 20; ++i) html += `<textarea name="not-${i}" placeholder="Not ${i}">metin ${i}</textarea>`;
for (let i = 0; i < 20; ++i) html += `<select name="liste-${i}"><option>Bir</option><option>İki</option></select>`;
for (let i = 0; i < 30; ++i) html += `<button style="display:none">Gizli ${i}</button>`;
body.innerHTML = html;
return document.querySelectorAll('a, button, input, textarea, select').length;
)JS";

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
  clock::set_sleep_scale(0);
  logging::get_logger("testsuite").set_handlers({});
  logging::get_logger("testsuite").set_propagate(false);

  webdriver::ServiceOptions service_options;
  service_options.executable = webdriver::locate_driver("chromedriver", "Chromium");
  auto service = std::make_unique<webdriver::DriverService>(service_options);
  service->start();
  webdriver::BrowserOptions options;
  for (const char* a : {"--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1280,900"})
    options.add_argument(a);
  auto driver = std::make_shared<webdriver::WebDriver>(service->url(), options);
  driver->get("about:blank");
  const auto count = driver->execute_script(kBuildPage).json();

  browser::SeleniumHelper helper(driver, nullptr, "bench-run", "bench-suite", nullptr, "bench",
                                 "test_case_execution_request");
  const auto& ctx = helper.context();
  std::optional<std::string> fast, slow;
  double fast_total = 0;
  const auto read_fast = [&] {
    for (int i = 0; i < repeats; ++i)
      fast_total += seconds_of([&] { fast = ai::get_interactive_elements_info(ctx, 500, ai::PageReading::one_script_per_selector); });
  };
  read_fast();
  const double per_attribute =
      seconds_of([&] { slow = ai::get_interactive_elements_info(ctx, 500, ai::PageReading::per_attribute); });
  read_fast();
  const double one_script = fast_total / (2 * repeats);

  driver->quit();
  service->stop();
  const std::size_t records = fast ? nlohmann::ordered_json::parse(*fast).size() : 0;
  std::cout << "elements on the page:           " << count.dump() << " (" << records << " visible ones described)\n"
            << "same description both ways:     " << (fast && slow && *fast == *slow ? "yes" : "NO") << "\n"
            << "one request per attribute:      " << per_attribute * 1000 << " ms\n"
            << "one script per selector:        " << one_script * 1000 << " ms (mean of " << 2 * repeats << ")\n"
            << "ratio:                          " << per_attribute / one_script << "x\n";
  return fast && slow && *fast == *slow ? 0 : 1;
}
