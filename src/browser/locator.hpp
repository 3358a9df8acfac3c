#pragma once
// Finding a step's element: the primary locator, then every alternative of
// the action's parameters (a By name in any case, or IMAGE with a picture
// address), each with its own full time-out; clickability; the border mark.

#include "browser/step_context.hpp"
#include "model/records.hpp"
#include "webdriver/web_driver.hpp"
#include "webdriver/wait.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvane::browser {

using ActionParams = std::vector<model::ActionParameterDTO>;

/// The strategy text of a By name ("XPATH" -> "xpath"), nothing for other names.
std::optional<std::string> strategy_of(const std::string& by_name);

/// The By names, in their usual order, with their strategy texts.
const std::vector<std::pair<std::string, std::string>>& by_names();

/// Polls until an element located by (strategy, value) is present, for up to
/// `timeout` seconds (scaled). Tries at least once. Throws TimeoutException.
/// With `then` (and `done`), the fast route does it to the element in the
/// find's own call to the page, and `done` tells whether it did; the caller
/// does it itself otherwise.
webdriver::WebElement wait_for_presence(const webdriver::WebDriver& driver, const std::string& strategy,
                                        const std::string& value, double timeout,
                                        const webdriver::AfterFind& then = {}, bool* done = nullptr);

/// A wait of `timeout` seconds (scaled), polling every tenth of it (20 ms to 0.5 s).
webdriver::WebDriverWait scaled_wait(const webdriver::WebDriver& driver, double timeout);

/// Polls until an alert is open, for up to `timeout` seconds (scaled).
/// Throws TimeoutException.
webdriver::Alert wait_for_alert(const webdriver::WebDriver& driver, double timeout);

/// Writes a value the way the runtime's messages show it ("None" when absent).
inline std::string text_or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }

/// Locates by the primary locator, then each alternative; `then` and `done`
/// as for wait_for_presence.
webdriver::WebElement wait_for_element(const StepContext& ctx, const std::optional<std::string>& by,
                                       const std::optional<std::string>& value, const ActionParams& action_params,
                                       double timeout = 10, const webdriver::AfterFind& then = {},
                                       bool* done = nullptr);

webdriver::WebElement element_clickable(const StepContext& ctx, const webdriver::WebElement& element,
                                        double timeout = 10);

void element_align_color(const StepContext& ctx, const webdriver::WebElement& element, const std::string& color);

}  // namespace korvane::browser
