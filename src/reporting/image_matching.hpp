#pragma once
// Finding a reference picture inside a screenshot: grey conversion and
// template matching with the normalised correlation coefficient
// (TM_CCOEFF_NORMED), best score and its top-left corner.
//
// Pictures are pixel arrays in red-green-blue order (decode_picture makes
// them), 8 bits per channel; an alpha channel is ignored.

#include "reporting/logger_adapter.hpp"

#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::reporting {

struct MatchLocation {
  int x = 0;
  int y = 0;
  friend bool operator==(const MatchLocation&, const MatchLocation&) = default;
};

/// A screenshot taken only when the matching asks for it, so that a failed
/// capture is one of the matching's own failures. Answers PNG bytes.
struct ScreenshotCapture {
  std::function<std::string()> take;
};

/// Where the screenshot to search comes from: PNG bytes, a file path, or a capture.
using ScreenshotSource = std::variant<std::string, std::filesystem::path, ScreenshotCapture>;

/// Decodes PNG or JPEG bytes into an RGB array. Throws std::runtime_error.
cv::Mat decode_picture(std::string_view bytes);
/// Reads and decodes a picture file into an RGB array. Throws std::runtime_error.
cv::Mat read_picture(const std::filesystem::path& file);

/// Matches `image` against the screenshot (both converted RGB to grey).
/// A best score above 0.85 returns its location; otherwise nothing, as does
/// any failure (logged, never thrown).
std::optional<MatchLocation> some_image_processing_logic(const cv::Mat& image, const ScreenshotSource& screenshot,
                                                         const ContextualLoggerAdapter& logger);

/// Matches `template_image` inside `screen` (both converted with the
/// blue-green-red to grey weights); threshold 0.8. Never throws.
std::optional<MatchLocation> compare_images(const cv::Mat& template_image, const cv::Mat& screen,
                                            const ContextualLoggerAdapter& logger);

/// A match score as the log lines show it (shortest single-precision form, "0.87").
std::string score_text(float score);

}  // namespace korvane::reporting
