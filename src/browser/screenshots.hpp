#pragma once
// Visual evidence of a step: viewport screenshots saved as PNG files under the
// screenshot directory, the red border on the step's element, and finding an
// element on screen from a reference picture.

#include "browser/step_context.hpp"
#include "reporting/image_matching.hpp"
#include "webdriver/web_driver.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace korvane::browser {

/// Where screenshots are saved (created with its parents when needed).
const std::filesystem::path& screenshot_directory();

/// Saves a viewport screenshot; the path, or nothing when capturing failed.
std::optional<std::string> take_screenshot_driver(const StepContext& ctx);

/// A viewport screenshot taken when picture matching asks for it, so that a
/// failed capture is reported as one of the matching's own failures.
reporting::ScreenshotCapture viewport_capture(const StepContext& ctx);

/// Marks the element with a red border (unless `marked`: the find already
/// drew it), then saves a viewport screenshot. An element that left the
/// page gives a plain viewport screenshot.
std::optional<std::string> take_screenshot(const StepContext& ctx, const webdriver::WebElement& element,
                                           bool marked = false);

/// Downloads the picture at `image_url`, finds it on screen and returns the
/// visible element under the match and an XPath for it. Throws on failure.
std::pair<webdriver::WebElement, std::string> process_image(const StepContext& ctx, const std::string& image_url);

}  // namespace korvane::browser
