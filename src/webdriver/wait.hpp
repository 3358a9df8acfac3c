#pragma once
// Explicit waits: poll a condition until it holds or the time-out (given by
// the caller) passes. While polling, "no such element" and "stale element
// reference" count as "not yet"; any other error ends the wait at once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "webdriver/errors.hpp"
#include "webdriver/web_driver.hpp"

namespace korvane::webdriver {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
bool truthy(const R& r) {
  if constexpr (std::is_same_v<R, bool>) {
    return r;
  } else if constexpr (is_optional<R>::value) {
    return r.has_value();
  } else if constexpr (requires { r.empty(); }) {
    return !r.empty();
  } else {
    return true;  // any other value (an element, an alert) means "done"
  }
}

template <class R>
auto unwrap(R&& r) {
  if constexpr (is_optional<std::decay_t<R>>::value) {
    return std::move(*r);
  } else {
    return std::forward<R>(r);
  }
}
}  // namespace detail

class WebDriverWait {
 public:
  WebDriverWait(const WebDriver& driver, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500))
      : driver_(driver), timeout_(timeout), poll_(poll_interval) {}

  /// Calls `condition(driver)` until it answers true, a filled optional, a
  /// non-empty list or any other value, and returns that (an optional is
  /// unwrapped). On expiry throws
  /// TimeoutException: `message`, plus the last swallowed error if any.
  template <class Condition>
  auto until(Condition&& condition, const std::string& message = {}) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::string last_error;
    while (true) {
      try {
        auto result = condition(driver_);
        if (detail::truthy(result)) return detail::unwrap(std::move(result));
      } catch (const NoSuchElementException& e) {
        last_error = e.what();
      } catch (const StaleElementReferenceException& e) {
        last_error = e.what();
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        std::string text = message.empty() ? "timed out after " + std::to_string(timeout_.count()) + " ms" : message;
        if (!last_error.empty()) text += "; last error: " + last_error;
        throw TimeoutException(text);
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_, deadline - now));
    }
  }

 private:
  const WebDriver& driver_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds poll_;
};

/// Conditions for WebDriverWait::until.
namespace ec {

inline auto presence_of_element_located(By locator) {
  return [locator = std::move(locator)](const WebDriver& d) { return std::optional(d.find_element(locator)); };
}

inline auto presence_of_all_elements_located(By locator) {
  return [locator = std::move(locator)](const WebDriver& d) { return d.find_elements(locator); };
}

inline auto visibility_of(WebElement element) {
  return [element = std::move(element)](const WebDriver&) {
    return element.is_displayed() ? std::optional(element) : std::nullopt;
  };
}

inline auto visibility_of_element_located(By locator) {
  return [locator = std::move(locator)](const WebDriver& d) -> std::optional<WebElement> {
    WebElement e = d.find_element(locator);
    if (e.is_displayed()) return e;
    return std::nullopt;
  };
}

/// At least one match displayed; answers the displayed ones.
inline auto visibility_of_any_elements_located(By locator) {
  return [locator = std::move(locator)](const WebDriver& d) {
    std::vector<WebElement> shown;
    for (auto& e : d.find_elements(locator))
      if (e.is_displayed()) shown.push_back(std::move(e));
    return shown;
  };
}

/// Displayed and enabled.
inline auto element_to_be_clickable(WebElement element) {
  return [element = std::move(element)](const WebDriver&) {
    return element.is_displayed() && element.is_enabled() ? std::optional(element) : std::nullopt;
  };
}

inline auto element_to_be_clickable(By locator) {
  return [locator = std::move(locator)](const WebDriver& d) -> std::optional<WebElement> {
    WebElement e = d.find_element(locator);
    if (e.is_displayed() && e.is_enabled()) return e;
    return std::nullopt;
  };
}

inline auto alert_is_present() {
  return [](const WebDriver& d) -> std::optional<Alert> {
    try {
      return d.switch_to_alert();
    } catch (const NoAlertPresentException&) {
      return std::nullopt;
    }
  };
}

}  // namespace ec
}  // namespace korvane::webdriver
