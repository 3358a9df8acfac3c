/*
 * Finds a step's element by trying the primary locator and then the alternatives in their given
 * order, and supplies the waits for alerts and clickability. wait_for_element runs each candidate
 * through wait_for_presence, logs a failure as a warning and moves on; it throws only when no
 * candidate is left. `then` and `done` are handed down unchanged, so an action can be carried out
 * inside the find whichever locator succeeds. All waits get their limit and poll interval from
 * scaled_wait.
 */
#include "browser/locator.hpp"

#include "browser/screenshots.hpp"
#include "common/clock.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/wait.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace korvane::browser {
namespace {

std::string upper(std::string s) {
  // The unsigned char parameter matters: toupper is undefined for the negative values a plain char
  // can hold in non-ASCII text.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

// Polls every tenth of the (scaled) time-out, between 20 ms and half a second.
webdriver::WebDriverWait scaled_wait(const webdriver::WebDriver& driver, double timeout) {
  const auto limit = clock::scaled(timeout);
  // With an unscaled time-out of 10 s a tenth would be 1 s and is cut to 500 ms; 2 s gives 200 ms;
  // 0.1 s gives 10 ms, raised to 20 ms.
  const auto poll = std::clamp<std::chrono::milliseconds>(limit / 10, std::chrono::milliseconds(20),
                                                          std::chrono::milliseconds(500));
  return webdriver::WebDriverWait(driver, limit, poll);
}

const std::vector<std::pair<std::string, std::string>>& by_names() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"ID", "id"},
      {"XPATH", "xpath"},
      {"LINK_TEXT", "link text"},
      {"PARTIAL_LINK_TEXT", "partial link text"},
      {"NAME", "name"},
      {"TAG_NAME", "tag name"},
      {"CLASS_NAME", "class name"},
      {"CSS_SELECTOR", "css selector"},
  };
  return names;
}

std::optional<std::string> strategy_of(const std::string& by_name) {
  // The comparison is exact, so "xpath" finds nothing; wait_for_element puts the key in upper case
  // first.
  for (const auto& [name, strategy] : by_names())
    if (name == by_name) return strategy;
  return std::nullopt;
}

webdriver::WebElement wait_for_presence(const webdriver::WebDriver& driver, const std::string& strategy,
                                        const std::string& value, double timeout, const webdriver::AfterFind& then,
                                        bool* done) {
  const webdriver::By locator{strategy, value};
  // A strategy the driver cannot take fails at once instead of after the wait.
  (void)webdriver::to_w3c(locator);
  // Cleared before the first find, so a true left by an earlier candidate cannot be taken for this
  // one's result.
  if (done) *done = false;
  // Kept beside the wait's own limit because the lambda below must know how much time is left to
  // pass to await_element.
  const auto deadline = std::chrono::steady_clock::now() + clock::scaled(timeout);
  const auto find = [&](const webdriver::WebDriver& d) {
    // Without `done` the caller could not learn that the action had already happened and might
    // repeat it, so the plain find is used.
    if (then.kind == webdriver::AfterFind::Nothing || !done) return d.find_element(locator);
    return d.find_element_then(locator, then, *done);
  };
  // An element that is not there yet is waited for in the page (one call
  // that ends when it appears) instead of one find a poll; where the page
  // cannot wait so, the polls go on as before.
  bool awaited = false;
  return scaled_wait(driver, timeout).until([&](const webdriver::WebDriver& d) {
    try {
      return std::optional(find(d));
    } catch (const webdriver::NoSuchElementException&) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (awaited || left.count() <= 0) throw;
      const auto appeared = d.await_element(locator, left);
      // An empty answer means the page could not wait, and a later poll may ask again. True or
      // false means it did wait, so later polls only use find. If the first find of a 10 s wait
      // fails after 100 ms, the page is given about 9,900 ms.
      awaited = appeared.has_value();
      if (appeared != true) throw;
      // The element can vanish again before this find; the exception then leaves the lambda just
      // like that of a failed poll.
      return std::optional(find(d));
    }
  });
}

webdriver::Alert wait_for_alert(const webdriver::WebDriver& driver, double timeout) {
  return scaled_wait(driver, timeout).until(webdriver::ec::alert_is_present(), "no alert opened");
}

webdriver::WebElement wait_for_element(const StepContext& ctx, const std::optional<std::string>& by,
                                       const std::optional<std::string>& value, const ActionParams& action_params,
                                       double timeout, const webdriver::AfterFind& then, bool* done) {
  auto& log = *ctx.logger;
  try {
    // Caught just below, so a missing locator leads to the alternatives in the same way as a
    // failed search.
    if (!by || !value) throw webdriver::InvalidArgumentException("no locator given");
    auto element = wait_for_presence(*ctx.driver, *by, *value, timeout, then, done);
    log.info("Element found: " + *by + "=" + *value);
    return element;
  } catch (const std::exception& e) {
    log.warning("Element not found with primary key-value: " + text_or_none(by) + "=" + text_or_none(value) + ", " +
                e.what());
  }
  // Each candidate has its own time-out: with 10 s and three By alternatives, a complete failure
  // can take about 40 s, before scaling.
  for (const auto& param : action_params) {
    try {
      const std::string key = upper(param.key);
      // Handled before strategy_of, which has no entry for IMAGE. Only the xpath from
      // process_image is used here; looking it up through wait_for_presence applies the same wait,
      // `then` and `done` as for other locators.
      if (key == "IMAGE") {
        log.info("Processing image from CDN URL: " + param.value);
        auto [found, xpath] = process_image(ctx, param.value);
        log.info("Element found via image processing: " + param.value);
        return wait_for_presence(*ctx.driver, "xpath", xpath, timeout, then, done);
      }
      log.info("Trying with alternative parameter: " + param.key + "=" + param.value);
      const auto strategy = strategy_of(key);
      // Caught by this iteration's own handler, so an unknown key costs one warning and the next
      // alternative is still tried.
      if (!strategy) throw std::invalid_argument("type object 'By' has no attribute '" + key + "'");
      auto element = wait_for_presence(*ctx.driver, *strategy, param.value, timeout, then, done);
      log.info("Element found with alternative parameter: " + param.key + "=" + param.value);
      return element;
    } catch (const std::exception& inner_e) {
      log.warning("Alternative parameter failed: " + param.key + "=" + param.value + ", " + inner_e.what());
    }
  }
  const std::string message = "Element not found with any provided parameters, original: " + text_or_none(by) + "=" +
                              text_or_none(value) + ", action parameters tried.";
  log.error(message);
  throw std::runtime_error(message);
}

webdriver::WebElement element_clickable(const StepContext& ctx, const webdriver::WebElement& element,
                                        double timeout) {
  try {
    return scaled_wait(*ctx.driver, timeout).until(webdriver::ec::element_to_be_clickable(element));
  } catch (const std::exception& e) {
    const std::string message = std::string("Element not clickable:, ") + e.what();
    ctx.logger->error(message);
    throw std::runtime_error(message);
  }
}

void element_align_color(const StepContext& ctx, const webdriver::WebElement& element, const std::string& color) {
  ctx.driver->execute_script("arguments[0].style.border='3px solid " + color + "'", webdriver::Json::array({element}));
}

}  // namespace korvane::browser
