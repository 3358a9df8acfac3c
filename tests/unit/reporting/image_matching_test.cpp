// Template matching and its two thresholds on generated pictures whose
// correlation at the planted spot is computed here independently.

#include "common/logging.hpp"
#include "reporting/image_matching.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

namespace korvane::reporting {
namespace {

constexpr int kSize = 16;

// Pearson correlation of two equally sized grey pictures (what
// TM_CCOEFF_NORMED computes for one position).
double correlation(const cv::Mat& a, const cv::Mat& b) {
  // Both pictures need some contrast: with a uniform one the sum of squares is zero and the result
  // is not a number.
  double ma = cv::mean(a)[0], mb = cv::mean(b)[0], num = 0, da = 0, db = 0;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      const double u = a.at<uchar>(y, x) - ma, v = b.at<uchar>(y, x) - mb;
      num += u * v;
      da += u * u;
      db += v * v;
    }
  }
  return num / std::sqrt(da * db);
}

// The three channels are equal, so the scene stays grey.
cv::Mat to_rgb(const cv::Mat& grey) {
  cv::Mat rgb;
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, rgb);
  return rgb;
}

struct Scene {
  cv::Mat template_rgb;
  cv::Mat screen_rgb;
  double planted_score;
};

// A random two-tone template, and a noisy screen holding at (23, 11) a copy
// of it with `flips` pixels inverted.
Scene make_scene(int flips) {
  // The fixed seed gives the same template and the same noise for every flips value, so scenes
  // differ only in the inverted pixels and their scores can be compared.
  std::mt19937 rng(1234);
  cv::Mat tmpl(kSize, kSize, CV_8UC1);
  for (int i = 0; i < kSize * kSize; ++i) tmpl.at<uchar>(i / kSize, i % kSize) = (rng() & 1) ? 200 : 20;
  cv::Mat screen(48, 64, CV_8UC1);
  for (int i = 0; i < screen.rows * screen.cols; ++i) screen.at<uchar>(i / 64, i % 64) = rng() % 256;
  cv::Mat patch = tmpl.clone();
  for (int i = 0; i < flips; ++i) {
    // Each i below 256 hits a different pixel, so no flip undoes an earlier one. Within a run of
    // 16 the row i * 7 takes every value once, and i / kSize shifts the column for the next run: i
    // = 0 is row 0, column 0, and i = 16 is row 0, column 1.
    uchar& p = patch.at<uchar>((i * 7) % kSize, (i * 5 + i / kSize) % kSize);
    p = p == 200 ? 20 : 200;
  }
  // The Rect view shares its pixels with screen, so this copy writes into the screen itself. Rect
  // takes x first: column 23, row 11.
  patch.copyTo(screen(cv::Rect(23, 11, kSize, kSize)));
  return Scene{to_rgb(tmpl), to_rgb(screen), correlation(tmpl, patch)};
}

// The smallest number of flipped pixels whose planted score is at most `below`.
Scene scene_scoring_below(double below) {
  // Zero flips score 1, and with about as many light as dark pixels each flip costs roughly 2/256,
  // or 0.008. The first score at or under the bound therefore lies close below it, which the tests
  // rely on.
  for (int flips = 0; flips < kSize * kSize; ++flips) {
    Scene s = make_scene(flips);
    if (s.planted_score <= below) return s;
  }
  throw std::logic_error("no scene");
}

std::string png(const cv::Mat& rgb) {
  cv::Mat bgr;
  // imencode expects blue-green-red order. PNG is lossless, so the planted score survives the
  // encoding.
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<uchar> out;
  cv::imencode(".png", bgr, out);
  return std::string(out.begin(), out.end());
}

// Collects the log lines of one matching call. The logger is found by name and shared between the
// tests, so SetUp replaces its handlers; tests also call SetUp again between two matchings, to
// start with an empty memory for only_line. Propagation is off so that the expected warnings and
// errors stay out of other handlers.
class ImageMatchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_shared<logging::MemoryHandler>();
    memory_->set_formatter(logging::Formatter("%(levelname)s %(message)s"));
    auto& logger = logging::get_logger("testsuite.image_matching_test");
    logger.set_level(logging::Level::DEBUG);
    logger.set_propagate(false);
    logger.set_handlers({memory_});
  }
  ContextualLoggerAdapter logger() const {
    return ContextualLoggerAdapter(logging::get_logger("testsuite.image_matching_test"));
  }
  std::string only_line() const {
    const auto lines = memory_->lines();
    EXPECT_EQ(lines.size(), 1u);
    // The expectation above does not stop the test, so an empty list must be handled before taking
    // the first line.
    return lines.empty() ? "" : lines[0];
  }
  std::shared_ptr<logging::MemoryHandler> memory_;
};

TEST_F(ImageMatchingTest, ScoreBetweenTheThresholdsMatchesOnlyForCompareImages) {
  const Scene s = scene_scoring_below(0.845);
  // Guards the setup: the score must lie above 0.80 and at most at 0.845, where the two functions
  // give different answers.
  ASSERT_GT(s.planted_score, 0.80);
  const std::string screenshot = png(s.screen_rgb);

  EXPECT_EQ(some_image_processing_logic(s.template_rgb, screenshot, logger()), std::nullopt);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // remaining digits of the score open.
  EXPECT_EQ(only_line().rfind("WARNING Template match failed. Max correlation value: 0.8", 0), 0u) << only_line();

  SetUp();
  EXPECT_EQ(compare_images(s.template_rgb, s.screen_rgb, logger()), (MatchLocation{23, 11}));
  EXPECT_EQ(only_line().rfind("INFO Template match successful with max_val=0.8", 0), 0u) << only_line();
  EXPECT_NE(only_line().find(", location=(23, 11)"), std::string::npos) << only_line();
}

TEST_F(ImageMatchingTest, ScoreAboveBothThresholdsMatchesEverywhere) {
  const Scene s = scene_scoring_below(0.87);
  // The scene scores between 0.855 and 0.87, enough for the stricter function too, although the
  // copy is still not exact.
  ASSERT_GT(s.planted_score, 0.855);
  EXPECT_EQ(some_image_processing_logic(s.template_rgb, png(s.screen_rgb), logger()), (MatchLocation{23, 11}));
  const Scene exact = make_scene(0);
  EXPECT_EQ(compare_images(exact.template_rgb, exact.screen_rgb, logger()), (MatchLocation{23, 11}));
}

TEST_F(ImageMatchingTest, ScoreBelowBothThresholdsMatchesNowhere) {
  const Scene s = scene_scoring_below(0.79);
  EXPECT_EQ(compare_images(s.template_rgb, s.screen_rgb, logger()), std::nullopt);
  // The score is just under 0.79, so its text begins with 0.7.
  EXPECT_EQ(only_line().rfind("WARNING Template match failed. Max correlation value: 0.7", 0), 0u) << only_line();
}

TEST_F(ImageMatchingTest, ScreenshotFromAFileWorksLikeBytes) {
  const Scene s = make_scene(0);
  const auto file = std::filesystem::temp_directory_path() / ("korvane-match-" + std::to_string(::getpid()) + ".png");
  {
    // The stream is a temporary and closes at the end of its statement, so the file is complete
    // before it is matched.
    const std::string bytes = png(s.screen_rgb);
    std::ofstream(file, std::ios::binary) << bytes;
  }
  EXPECT_EQ(some_image_processing_logic(s.template_rgb, file, logger()), (MatchLocation{23, 11}));
  std::filesystem::remove(file);
}

TEST_F(ImageMatchingTest, FailuresAreLoggedNotRaised) {
  const Scene s = make_scene(0);
  // A reference picture larger than the screenshot.
  EXPECT_EQ(some_image_processing_logic(s.screen_rgb, png(s.template_rgb), logger()), std::nullopt);
  // The 64 x 48 picture cannot fit into the 16 x 16 one; the caller gets nullopt and the reason
  // goes to the log.
  EXPECT_EQ(only_line().rfind("ERROR Error in some_image_processing_logic: ", 0), 0u) << only_line();
  SetUp();
  EXPECT_EQ(some_image_processing_logic(s.template_rgb, std::string("not a picture"), logger()), std::nullopt);
  EXPECT_EQ(only_line().rfind("ERROR Error in some_image_processing_logic: ", 0), 0u) << only_line();
  SetUp();
  // A screenshot that cannot be taken is one of the matching's own failures.
  const ScreenshotCapture failing_capture{[]() -> std::string { throw std::runtime_error("no such window"); }};
  EXPECT_EQ(some_image_processing_logic(s.template_rgb, failing_capture, logger()), std::nullopt);
  // The text of the exception thrown by the capture reaches the log unchanged, so the whole line
  // can be compared.
  EXPECT_EQ(only_line(), "ERROR Error in some_image_processing_logic: no such window");
  SetUp();
  const ScreenshotCapture capture{[&] { return png(s.screen_rgb); }};
  EXPECT_EQ(some_image_processing_logic(s.template_rgb, capture, logger()), (MatchLocation{23, 11}));
  SetUp();
  // The same size mismatch through compare_images, which logs its own prefix.
  EXPECT_EQ(compare_images(s.screen_rgb, s.template_rgb, logger()), std::nullopt);
  EXPECT_EQ(only_line().rfind("ERROR Error in comparing images: ", 0), 0u) << only_line();
}

TEST(ScoreText, ShowsTheShortestSinglePrecisionForm) {
  // Widened to double, 0.87f would show as 0.8700000047683716; the text keeps just the digits that
  // identify the float. A whole number keeps its ".0".
  EXPECT_EQ(score_text(0.87f), "0.87");
  EXPECT_EQ(score_text(1.0f), "1.0");
}

}  // namespace
}  // namespace korvane::reporting
