#include "browser/page_steps.hpp"

#include "browser/agent_mode.hpp"
#include "browser/locator.hpp"
#include "browser/screenshots.hpp"
#include "browser/step_report.hpp"
#include "common/clock.hpp"
#include "webdriver/web_driver.hpp"

#include <stdexcept>

namespace korvane::browser::page_steps {

namespace {

// The page gets as long to load as its body gets to show (a safety limit:
// scaled, but ten seconds at least); the driver's page-load time-out holds
// the navigation to it, where the WebDriver transport's five minutes did.
constexpr double kPageLoadSeconds = 120;
constexpr double kPageLoadFloorSeconds = 10;

}  // namespace

void get_page(const StepContext& ctx, const std::string& url) {
  using Part = StepReport::Part;
  ctx.logger->info("Page open with key-> " + ctx.key + " url -> " + url);
  StepReport report(ctx, StepId(0), std::nullopt);
  report.page_name = "";
  bool failed = false;
  try {
    ctx.driver->set_timeouts({.page_load = clock::scaled_limit(kPageLoadSeconds, kPageLoadFloorSeconds)});
    ctx.driver->get(url);
    wait_for_presence(*ctx.driver, "tag name", "body", kPageLoadSeconds);
    clock::pause(3);
    report.page_name = ctx.driver->title();
    report.message = "Sayfa başarıyla yüklendi: " + url;
    report.screenshot = take_screenshot_driver(ctx);
    report.resolve_reference({"1", "10"});
    ctx.logger->info(report.message);
  } catch (const std::exception& e) {
    failed = true;
    report.page_name = "";
    report.status = "ERROR";
    report.message = "Sayfa yükleme timeout: " + url + " - Hata: " + e.what();
    report.screenshot = take_screenshot_driver(ctx);
    report.resolve_reference_after_failure({"1", "10"});
    ctx.logger->error(report.message);
  }
  report.epilogue({Part::Status, Part::Detail}, {Part::Detail});
  if (failed) throw std::runtime_error("Sayfa " + url + " 2 dakika içinde yüklenemedi");
}

void close_page(const StepContext& ctx) {
  if (!detect_agent_mode()) {
    ctx.logger->info("Backend mode: Page close - quitting driver");
    if (ctx.driver) ctx.driver->quit();
  } else {
    ctx.logger->info("Agent mode: Page close - keeping driver alive");
  }
}

void wait(const StepContext& ctx) {
  ctx.logger->info("Driver Wait 5 seconds");
  clock::pause(5);
}

}  // namespace korvane::browser::page_steps
