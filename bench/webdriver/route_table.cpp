// What each hot step command costs on the W3C route (chromedriver's HTTP
// endpoint), on the fast route (the same client call with the session's
// DevTools fast path on, its checks included) and as the raw DevTools work
// sent straight to the page, median of N, one page, one headless Chromium.
// Rows alternate between routes in blocks of ten so that drift in the
// browser's speed hits all alike. The raw column has none of the W3C checks
// (visibility, interception, navigation waits) a route for steps must add
// back: it is the floor, not a result.
//
//   webdriver_route_table [iterations]     (default 200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/chromium_support.hpp"
#include "webdriver/devtools/devtools.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"

using namespace korvane::webdriver;
namespace kt = korvane::testing;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double time_ms(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char* const kPage =
    "<title>Route table</title><body style='margin:0'><input id='name' style='width:200px'>"
    "<button id='go' onclick='window.clicks=(window.clicks||0)+1'>Go</button></body>";

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  kt::TempDir profile("korvane-route-table");
  ServiceOptions so;
  so.executable = kt::find_chromedriver();
  if (so.executable.empty()) {
    std::fprintf(stderr, "chromedriver is not installed\n");
    return 1;
  }
  BrowserOptions options;
  options.arguments = kt::chromium_test_arguments(profile.path());
  WebDriver driver(std::make_unique<DriverService>(so), options);
  driver.get(kt::data_url(kPage));
  const std::string address = debugger_address(driver.capabilities());
  if (address.empty()) {
    std::fprintf(stderr, "the session names no debugger address\n");
    return 1;
  }
  DevToolsConnection devtools(address, driver.window_handle());

  // The button's centre, for clicks as input events.
  const WebElement go = driver.find_element(By::id("go"));
  const auto rect = go.rect();
  const double x = rect.x + rect.width / 2, y = rect.y + rect.height / 2;
  const auto mouse = [&](const char* type) {
    devtools.call("Input.dispatchMouseEvent",
                  {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
  };

  struct Row {
    const char* command;
    std::function<void()> w3c;
    std::function<void()> cdp;
  };
  const Row rows[] = {
      {"find", [&] { driver.find_element(By::id("name")); },
       [&] { devtools.call("Runtime.evaluate", {{"expression", "document.getElementById('name')"}}); }},
      {"script", [&] { driver.execute_script("return 1 + 1"); },
       [&] { devtools.call("Runtime.evaluate", {{"expression", "1 + 1"}, {"returnByValue", true}}); }},
      {"displayed", [&] { go.is_displayed(); },
       [&] {
         devtools.call("Runtime.evaluate",
                       {{"expression", "document.getElementById('go').getClientRects().length > 0"}, {"returnByValue", true}});
       }},
      {"title", [&] { driver.title(); },
       [&] { devtools.call("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}}); }},
      {"click", [&] { driver.find_element(By::id("go")).click(); },
       [&] {
         mouse("mousePressed");
         mouse("mouseReleased");
       }},
      {"type", [&] { driver.find_element(By::id("name")).send_keys("A"); },
       [&] {
         devtools.call("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"text", "A"}, {"key", "A"}});
         devtools.call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", "A"}});
       }},
      {"screenshot", [&] { driver.screenshot_png(); },
       [&] {
         devtools.call("Page.captureScreenshot",
                       {{"format", "png"}, {"captureBeyondViewport", false}, {"optimizeForSpeed", true}});
       }},
  };

  std::printf("median of %d, ms (W3C: the driver's endpoint; screenshot through its DevTools command)\n", n);
  std::printf("%-11s %8s %8s %8s %10s\n", "command", "W3C", "fast", "ratio", "raw floor");
  constexpr int kBlock = 10;
  for (const auto& row : rows) {
    std::vector<double> w3c, fast, cdp;
    for (int done = 0; done < n; done += kBlock) {
      const int count = std::min(kBlock, n - done);
      driver.use_fast_route(false);
      for (int i = 0; i < count; ++i) w3c.push_back(time_ms(row.w3c));
      driver.use_fast_route(true);
      for (int i = 0; i < count; ++i) fast.push_back(time_ms(row.w3c));
      for (int i = 0; i < count; ++i) cdp.push_back(time_ms(row.cdp));
    }
    const double a = median_ms(w3c), b = median_ms(fast), c = median_ms(cdp);
    std::printf("%-11s %8.2f %8.2f %7.2fx %10.2f\n", row.command, a, b, a > 0 ? b / a : 0.0, c);
  }
  // Every route acted on the same page: every click arrived.
  const auto clicks = driver.execute_script("return window.clicks || 0").json().get<int>();
  std::printf("clicks the page saw: %d of %d\n", clicks, 3 * n);
  driver.quit();
  return clicks == 3 * n ? 0 : 1;
}
