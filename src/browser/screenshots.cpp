/*
 * Turns what the browser shows into evidence files, and a reference picture into a page element.
 * Saved files go through save_png, which throws on failure; the two take_screenshot functions
 * catch std::exception, log it and return nothing, so a lost picture does not by itself end a
 * step. process_image works the other way round: it downloads a picture, has it matched against a
 * new capture, asks the page which element lies at that spot, and logs and rethrows what fails.
 */
#include "browser/screenshots.hpp"

#include "browser/local_files.hpp"
#include "common/http_client.hpp"
#include "common/uuid.hpp"
#include "reporting/image_matching.hpp"
#include "webdriver/by.hpp"
#include "webdriver/errors.hpp"

#include <stdexcept>
#include <system_error>

namespace korvane::browser {
namespace {

// Writes a screenshot as a new PNG file, owner-only (a page can show
// anything); throws on any failure.
std::string save_png(const std::vector<std::uint8_t>& png) {
  const auto& dir = screenshot_directory();
  ensure_private_directory(dir);
  // A fresh UUID for each file keeps captures from overwriting one another, including those of
  // attempts running at the same time.
  const auto path = dir / (uuid::uuid4() + ".png");
  try {
    // The length is passed explicitly because PNG data contains zero bytes. The view borrows png's
    // memory, which outlives the call.
    write_private_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  } catch (const std::system_error& e) {
    throw std::runtime_error("could not write " + path.string() + ": " + e.what());
  }
  return path.string();
}

// Decodes and writes the viewport as a new PNG file.
std::string save_viewport(const StepContext& ctx) { return save_png(ctx.driver->screenshot_png()); }

std::string attribute_or_empty(const webdriver::WebElement& e, const char* name) {
  return e.attribute(name).value_or("");
}

// For two spaces, Save, a space and a newline, first is 2 and last is 5, so 5 - 2 + 1 = 4
// characters are kept. Blank or empty input must return early, since substr would throw on npos.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

const std::filesystem::path& screenshot_directory() {
  static const std::filesystem::path dir = "/opt/velmora/python/screenshots";
  return dir;
}

std::optional<std::string> take_screenshot_driver(const StepContext& ctx) {
  try {
    auto path = save_viewport(ctx);
    ctx.logger->info("Screenshot captured and saved locally at " + path);
    return path;
  } catch (const std::exception& e) {
    ctx.logger->error(std::string("Error taking screenshot: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> take_screenshot(const StepContext& ctx, const webdriver::WebElement& element, bool marked) {
  try {
    std::string path;
    if (marked) {
      path = save_viewport(ctx);
    } else if (auto png = ctx.driver->marked_screenshot_png(element)) {
      path = save_png(*png);  // the border and the screenshot in one call to the page
    } else {
      // Reached when the driver returned no combined picture. The border has to be drawn before
      // the capture, and it is not taken off afterwards, so later captures of the page can show it
      // too.
      ctx.driver->execute_script("arguments[0].style.border='3px solid red'", webdriver::Json::array({element}));
      path = save_viewport(ctx);
    }
    ctx.logger->info("Screenshot saved at " + path);
    return path;
  } catch (const webdriver::StaleElementReferenceException& e) {
    // Handlers are tried in order, so this one has to stand before the general one. The page can
    // still be captured without the element.
    ctx.logger->error(std::string("Stale element encountered while taking screenshot: ") + e.what());
    return take_screenshot_driver(ctx);
  } catch (const std::exception& e) {
    ctx.logger->error(std::string("Error taking screenshot: ") + e.what());
    return std::nullopt;
  }
}

reporting::ScreenshotCapture viewport_capture(const StepContext& ctx) {
  // Copies the driver handle instead of referring to ctx, so the callable does not depend on the
  // context object still existing when matching runs it.
  return {[driver = ctx.driver] {
    const auto png = driver->screenshot_png();
    return std::string(png.begin(), png.end());
  }};
}

std::pair<webdriver::WebElement, std::string> process_image(const StepContext& ctx, const std::string& image_url) {
  try {
    http::Options options;
    options.total_timeout = std::chrono::seconds(30);
    const auto response = http::get(image_url, options);
    if (response.status != 200) throw std::runtime_error("Image processing failed.");
    cv::Mat image;
    try {
      image = reporting::decode_picture(response.body);
    } catch (const std::exception&) {
      // Replaces the decoder's own error, so that a bad status, an undecodable picture and a
      // missing match all reach the caller with the same message.
      throw std::runtime_error("Image processing failed.");
    }
    // A fresh screenshot of the viewport is what the picture is searched in;
    // it is taken by the matching, whose log line then names a failed capture.
    const auto location = reporting::some_image_processing_logic(image, viewport_capture(ctx), *ctx.logger);
    if (!location) throw std::runtime_error("Image processing failed.");

    const auto& driver = *ctx.driver;
    const auto scroll_x = driver.execute_script("return window.scrollX;").json();
    const auto scroll_y = driver.execute_script("return window.scrollY;").json();
    const long long x = location->x - static_cast<long long>(scroll_x.is_number() ? scroll_x.get<double>() : 0);
    const long long y = location->y - static_cast<long long>(scroll_y.is_number() ? scroll_y.get<double>() : 0);
    const auto found = driver.execute_script("return document.elementFromPoint(arguments[0], arguments[1]);",
                                             webdriver::Json::array({x, y}));
    // elementFromPoint gives null for a point outside the viewport, so the result must be checked
    // before as_element() is used.
    if (!found.is_element()) throw std::runtime_error("Matched element is not visible on the DOM.");
    auto element = found.as_element();
    if (!element.is_displayed()) throw std::runtime_error("Matched element is not visible on the DOM.");

    const std::string tag = element.tag_name();
    const std::string cls = attribute_or_empty(element, "class");
    ctx.logger->info("Element found and visible on the DOM: " + tag);
    ctx.logger->info("Found element details: tag=" + tag + ", id=" + attribute_or_empty(element, "id") +
                     ", class=" + cls);
    // Trimming comes first so that an element holding only whitespace falls through to its class.
    // A button with the text Save and the class btn gets a test for Save, and btn goes unused.
    const std::string text = trim(element.text());
    std::string xpath;
    if (!text.empty())
      xpath = "//" + tag + "[contains(text(), " + webdriver::xpath_literal(text) + ")]";
    else if (!cls.empty())
      xpath = "//" + tag + "[contains(@class, " + webdriver::xpath_literal(cls) + ")]";
    else
      xpath = "//" + tag + "[@x=" + std::to_string(x) + " and @y=" + std::to_string(y) + "]";
    ctx.logger->info("Generated XPath: " + xpath);
    return {std::move(element), std::move(xpath)};
  } catch (const std::exception& e) {
    ctx.logger->error(std::string("Error processing image: ") + e.what());
    throw;
  }
}

}  // namespace korvane::browser
