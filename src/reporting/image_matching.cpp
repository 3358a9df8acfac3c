/*
 * Searches a screenshot for a reference picture and reports the corner of the best match, or
 * nothing. Both public matchers run best_match and then decide, inside a try block that turns
 * standard exceptions into an error log line and an empty result. They differ in where the screen
 * comes from, in the grey weights and in the threshold.
 */
#include "reporting/image_matching.hpp"

#include "common/python_json.hpp"
#include "reporting/picture_codec.hpp"

#include <opencv2/imgproc.hpp>

#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace korvane::reporting {
namespace {

// The outcome of one search before a threshold is applied, so that decide can log the score of a
// miss as well.
struct Best {
  float score;
  MatchLocation location;
};

Best best_match(const cv::Mat& template_image, const cv::Mat& screen, int conversion) {
  // OpenCV would quietly swap the two and search the screen inside the
  // picture, yielding a location that means nothing on the screen.
  if (template_image.cols > screen.cols || template_image.rows > screen.rows) {
    throw std::runtime_error("the picture (" + std::to_string(template_image.cols) + "x" +
                             std::to_string(template_image.rows) + ") is larger than the screen (" +
                             std::to_string(screen.cols) + "x" + std::to_string(screen.rows) + ")");
  }
  cv::Mat template_grey, screen_grey, result;
  cv::cvtColor(template_image, template_grey, conversion);
  cv::cvtColor(screen, screen_grey, conversion);
  // The result holds one score per possible corner: a 100x50 picture in a 1920x1080 screen gives
  // 1821x1031 scores (1920 - 100 + 1 by 1080 - 50 + 1).
  cv::matchTemplate(screen_grey, template_grey, result, cv::TM_CCOEFF_NORMED);
  double max_val = 0;
  cv::Point max_loc;
  cv::minMaxLoc(result, nullptr, &max_val, nullptr, &max_loc);
  // matchTemplate writes single-precision scores, so the cast back from double loses nothing.
  return Best{static_cast<float>(max_val), MatchLocation{max_loc.x, max_loc.y}};
}

std::string location_text(const MatchLocation& l) {
  return "(" + std::to_string(l.x) + ", " + std::to_string(l.y) + ")";
}

std::optional<MatchLocation> decide(const Best& best, double threshold, const ContextualLoggerAdapter& logger) {
  // The float is widened to double for this test: a score logged as 0.85 is really about
  // 0.85000002 and so passes a threshold of 0.85.
  if (best.score > threshold) {
    logger.info("Template match successful with max_val=" + score_text(best.score) +
                ", location=" + location_text(best.location));
    return best.location;
  }
  logger.warning("Template match failed. Max correlation value: " + score_text(best.score));
  return std::nullopt;
}

}  // namespace

std::string score_text(float score) {
  // The shortest text that reads back as this float, written as Python writes floats.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score);
  // The plain widening is the fallback if to_chars fails. Otherwise the short text is read back as
  // a double, so 0.87f prints as 0.87 and not as 0.8700000047683716.
  double shortest = score;
  if (ec == std::errc()) std::from_chars(buf, end, shortest);
  return python_json::repr_float(shortest);
}

cv::Mat decode_picture(std::string_view bytes) { return decode_rgb(bytes); }

cv::Mat read_picture(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode_picture(bytes);
}

std::optional<MatchLocation> some_image_processing_logic(const cv::Mat& image, const ScreenshotSource& screenshot,
                                                         const ContextualLoggerAdapter& logger) {
  try {
    cv::Mat screen;
    // Each of the three sources ends in decode_picture, so the screen is RGB whichever way it
    // came.
    if (const auto* bytes = std::get_if<std::string>(&screenshot)) {
      screen = decode_picture(*bytes);
    } else if (const auto* file = std::get_if<std::filesystem::path>(&screenshot)) {
      screen = read_picture(*file);
    } else {
      screen = decode_picture(std::get<ScreenshotCapture>(screenshot).take());
    }
    return decide(best_match(image, screen, cv::COLOR_RGB2GRAY), 0.85, logger);
  } catch (const std::exception& e) {
    logger.error(std::string("Error in some_image_processing_logic: ") + e.what());
    return std::nullopt;
  }
}

std::optional<MatchLocation> compare_images(const cv::Mat& template_image, const cv::Mat& screen,
                                            const ContextualLoggerAdapter& logger) {
  try {
    // The grey weights differ from those used above, so the same two pictures can score
    // differently here.
    return decide(best_match(template_image, screen, cv::COLOR_BGR2GRAY), 0.8, logger);
  } catch (const std::exception& e) {
    logger.error(std::string("Error in comparing images: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace korvane::reporting
