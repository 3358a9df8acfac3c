// Per-command overhead of the WebDriver client over a raw HTTP round trip to
// the same chromedriver session. Both sides use one kept-alive libcurl
// connection with the same options; calls alternate raw/client so that
// machine load hits both alike. Prints medians, the difference and the ratio.
//
//   command_overhead [iterations]     (default 300)

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/chromium_support.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"

using namespace korvane::webdriver;
namespace kt = korvane::testing;
using Clock = std::chrono::steady_clock;

namespace {

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The baseline: what any client must do at least — one request on a
// kept-alive connection, the body read into a string, nothing decoded.
class RawHttp {
 public:
  explicit RawHttp(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json;charset=UTF-8");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~RawHttp() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  void get(const std::string& path) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_perform(curl_);
  }
  void post(const std::string& path, const std::string& json) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    curl_easy_perform(curl_);
  }

 private:
  std::string base_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_us(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  kt::TempDir profile("korvane-wd-bench");
  ServiceOptions so;
  so.executable = kt::find_chromedriver();
  if (so.executable.empty()) {
    std::fprintf(stderr, "chromedriver not found\n");
    return 1;
  }
  BrowserOptions options;
  options.arguments = kt::chromium_test_arguments(profile.path());
  auto service = std::make_unique<DriverService>(so);
  service->start();
  const std::string base = service->url();
  WebDriver driver(std::move(service), options);
  driver.get(kt::data_url("<title>bench</title><p id='p'>hello</p>"));

  RawHttp raw(base);
  const std::string sid = "/session/" + driver.session_id();
  const By locator = By::id("p");
  const std::string find_body = R"({"using": "css selector", "value": "[id=\"p\"]"})";
  const std::string script_body = R"({"script": "return 1", "args": []})";

  struct Row {
    const char* name;
    std::function<void()> raw_call;
    std::function<void()> client_call;
  };
  const Row rows[] = {
      {"get title", [&] { raw.get(sid + "/title"); }, [&] { (void)driver.title(); }},
      {"find element", [&] { raw.post(sid + "/element", find_body); }, [&] { (void)driver.find_element(locator); }},
      {"execute_script", [&] { raw.post(sid + "/execute/sync", script_body); },
       [&] { (void)driver.execute_script("return 1"); }},
  };

  std::printf("%-16s %12s %12s %12s %8s\n", "command", "raw (us)", "client (us)", "overhead", "ratio");
  for (const auto& row : rows) {
    for (int i = 0; i < 20; ++i) {  // warm-up
      row.raw_call();
      row.client_call();
    }
    std::vector<double> r, c;
    for (int i = 0; i < iterations; ++i) {
      r.push_back(time_us(row.raw_call));
      c.push_back(time_us(row.client_call));
    }
    const double mr = median_us(r), mc = median_us(c);
    std::printf("%-16s %12.1f %12.1f %12.1f %8.3f\n", row.name, mr, mc, mc - mr, mc / mr);
  }
  driver.quit();

  // The client's own work per command without the wire (path, body, decode),
  // which is what the medians above carry on top of the round trip.
  const std::string answer =
      R"({"value": {"element-6066-11e4-a52e-4f735466cecf": "f.0B5D6E2A41C7D1C0F1E6E0B7D1D3A2C1.d.1C1E.e.12"}})";
  constexpr int kLocal = 100'000;
  const double local_us = time_us([&] {
    for (int i = 0; i < kLocal; ++i) {
      const std::string path = fill_path(route_of(Command::FindElement).path, {{"sessionId", driver.session_id()}});
      const std::string body = Json{{"using", "css selector"}, {"value", to_w3c(locator).value}}.dump();
      const Json v = decode_response(200, answer);
      if (path.empty() || body.empty() || v.is_null()) std::abort();
    }
  });
  std::printf("client-side work per find element, no wire: %.2f us\n", local_us / kLocal);
  return 0;
}
