// The run report read in a real headless Chromium after a demo-sized run: the
// demo suite (two cases, one failing and retried) through the real execution
// pipeline with screenshot uploads, then one more case whose uploads fail.

#include "browser/korvane_helper.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "devbackend/dev_backend.hpp"
#include "execution/suite_execution_service.hpp"
#include "python/interpreter.hpp"
#include "support/chromium_support.hpp"
#include "support/ports.hpp"
#include "webdriver/by.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace kt = korvane::testing;
using korvane::devbackend::DevBackend;
using Json = nlohmann::ordered_json;
using namespace korvane::webdriver;

constexpr const char* kMarkup = "<img id=injected src=x onerror=alert(1)>";

DevBackend& backend() {
  static DevBackend* b = [] {
    korvane::devbackend::Options options;
    options.pages_dir = kt::source_dir() / "examples" / "demo" / "pages";
    auto* d = new DevBackend(options);
    d->start();
    return d;
  }();
  return *b;
}

/// The demo's suite request, addressed to this backend.
Json demo_request() {
  std::ifstream in(kt::source_dir() / "examples" / "demo" / "suite_request.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(std::regex_replace(text.str(), std::regex("\\{\\{BASE_URL\\}\\}"), backend().http_base_url()));
}

void run_suite(const Json& request, const Json& suites) {
  korvane::execution::TestExecutionService service;
  service.execute_tests(request["schedulerId"].get<std::int64_t>(), request["projectId"].get<std::int64_t>(), suites,
                        request["pipelinePreferencesJson"], request["requestedBy"].get<std::string>());
}

class RunReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    korvane::env::set("API_BASE_URL", backend().http_base_url());
    korvane::env::set("CDN_BASE_URL", backend().cdn_base_url());
    korvane::env::set("KORVANE_AGENT_MODE", "false");  // headless, a fresh session per attempt
    korvane::env::set("RABBITMQ_HOST", "127.0.0.1");
    korvane::env::set("RABBITMQ_PORT", std::to_string(kt::closed_port()));
    korvane::python::start();

    // The demo suite as the demo pushes it; the request names its cases.
    const Json request = demo_request();
    backend().push_message(request);
    run_suite(request, request["testSuites"]);
    // Then its first case alone, in a run of its own, with every upload refused.
    Json lone = request;
    lone["schedulerId"] = 2002;
    lone["testSuites"][0]["caseList"].erase(1);
    lone["testSuites"][0]["id"] = 8;
    backend().push_message(lone);
    backend().set_fault("/cdn/file/", korvane::devbackend::Fault{.status = 500});
    run_suite(lone, lone["testSuites"]);
    backend().clear_faults();
    korvane::browser::KorvaneHelper::reset_shared_driver();
    // A step record whose texts look like markup, posted as the agent posts records.
    const Json detail{{"id", nullptr},       {"status", "SUCCESS"},   {"screenShotPath", "<script>x</script>"},
                      {"log", kMarkup},      {"testStepId", 9},       {"runTimeId", "markup-run"},
                      {"seconds", 0.5},      {"suiteRuntimeId", "s"}, {"pageName", "<b class=injected>page</b>"}};
    korvane::http::post_json(backend().http_base_url() + "/api/test-logs/detail/save", detail.dump());

    profile_ = new kt::TempDir("korvane-report");
    BrowserOptions options;
    options.arguments = kt::chromium_test_arguments(profile_->path());
    ServiceOptions service;
    service.executable = kt::find_chromedriver();
    driver_ = new WebDriver(std::make_unique<DriverService>(service), options);
    driver_->get(backend().http_base_url() + "/runs");
  }
  static void TearDownTestSuite() {
    if (driver_) driver_->quit();
    delete driver_;
    delete profile_;
    backend().stop();
  }

  static Json script(const std::string& body) { return driver_->execute_script(body).json(); }
  /// The runs as the page shows them, top to bottom.
  static Json runs() {
    return script(R"(return [...document.querySelectorAll('section.run')].map(s => ({
        title: s.querySelector('h2').textContent,
        scheduler: s.querySelector('.scheduler').textContent,
        status: s.querySelector('.run-status').textContent,
        attempts: Number(s.querySelector('.attempts').textContent),
        steps: [...s.querySelectorAll('tr.step .step-status')].map(td => td.textContent),
        images: [...s.querySelectorAll('img.shot')].map(i => ({complete: i.complete, width: i.naturalWidth})),
        missing: s.querySelectorAll('.missing').length}));)");
  }

  static inline kt::TempDir* profile_ = nullptr;
  static inline WebDriver* driver_ = nullptr;
};

TEST_F(RunReportTest, ShowsEveryRunMostRecentFirst) {
  const Json shown = runs();
  ASSERT_EQ(shown.size(), 4u) << driver_->page_source();
  // Newest first: the lone step record posted last (no run records, no known
  // case: a run of its own), the lone run, then the demo's two cases.
  EXPECT_NE(shown[0]["title"].get<std::string>().find("markup-run"), std::string::npos);
  EXPECT_NE(shown[1]["title"].get<std::string>().find("Sign up with a name (#501)"), std::string::npos);
  EXPECT_EQ(shown[1]["scheduler"], "2002");
  // Both attempts failed opening the page, before any step of the case: the
  // request of that scheduler names the case.
  EXPECT_EQ(shown[1]["status"], "FAILED");
  EXPECT_EQ(shown[1]["attempts"], 2);
  EXPECT_EQ(shown[2]["scheduler"], "1001");
  EXPECT_EQ(shown[3]["scheduler"], "1001");
  struct Expected {
    std::string title, status;
    int attempts;
  };
  const std::vector<Expected> demo = {{"Sign up with a name (#501)", "COMPLETED", 1},
                                      {"Press a button that is not there (#502)", "FAILED", 2}};
  for (const auto& e : demo) {
    SCOPED_TRACE(e.title);
    bool found = false;
    for (const auto& run : shown) {
      if (run["scheduler"] != "1001" || run["title"].get<std::string>().find(e.title) == std::string::npos) continue;
      found = true;
      EXPECT_EQ(run["status"], e.status);
      EXPECT_EQ(run["attempts"], e.attempts);
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(RunReportTest, StepsShowTheirStatusAndTheirUploadedScreenshot) {
  const auto details = backend().test_log_details();
  int uploaded_steps = 0;
  for (const auto& run : runs()) {
    if (run["scheduler"] != "1001") continue;
    ASSERT_FALSE(run["steps"].empty());
    for (const auto& status : run["steps"]) EXPECT_FALSE(status.get<std::string>().empty());
    for (const auto& image : run["images"]) {
      EXPECT_TRUE(image["complete"].get<bool>());
      EXPECT_GT(image["width"].get<int>(), 0) << "an image that did not load";
      ++uploaded_steps;
    }
    EXPECT_EQ(run["missing"], 0);
  }
  // Every step of the demo run had its screenshot uploaded, and each shows.
  int with_address = 0;
  for (const auto& d : details)
    if (d["screenShotPath"].is_string() && d["screenShotPath"].get<std::string>().find("/cdn/files/") != std::string::npos)
      ++with_address;
  EXPECT_GT(with_address, 0);
  EXPECT_EQ(uploaded_steps, with_address);
}

TEST_F(RunReportTest, ARunWhoseUploadsFailedShowsTheScreenshotsMissing) {
  const Json lone = runs()[1];
  ASSERT_EQ(lone["scheduler"], "2002");
  EXPECT_FALSE(lone["steps"].empty());
  EXPECT_TRUE(lone["images"].empty());
  EXPECT_EQ(lone["missing"], lone["steps"].size());
}

TEST_F(RunReportTest, RecordTextIsShownAsTextNeverAsMarkup) {
  // Posted in the set-up like any step record: its message and page name look like markup.
  EXPECT_EQ(script("return document.getElementById('injected') === null && !document.querySelector('b.injected');"),
            true);
  const Json texts = script("return [...document.querySelectorAll('tr.step')].map(r => r.textContent);");
  bool shown = false;
  for (const auto& t : texts) shown = shown || t.get<std::string>().find(kMarkup) != std::string::npos;
  EXPECT_TRUE(shown) << "the message is shown as the text it is";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
