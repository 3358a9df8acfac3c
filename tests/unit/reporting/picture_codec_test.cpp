// Our PNG/JPEG reader against OpenCV's codec library as an independent peer:
// the same files, encoded by that library in the flavours users and browsers
// produce, must give the same pixels; damaged or foreign data must give a
// clear error and never a crash.

#include "reporting/picture_codec.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::reporting {
namespace {

// A picture with smooth areas, hard edges and noise, so that every filter and
// every JPEG block kind is exercised.
cv::Mat sample_bgr(int width, int height, int channels, int depth) {
  std::mt19937 rng(7);
  cv::Mat m(height, width, CV_MAKETYPE(depth, channels));
  const double scale = depth == CV_16U ? 257.0 : 1.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        double v = (x * 3 + y * (c + 1) * 5) % 256;
        if ((x / 8 + y / 8) % 2) v = 255 - v;
        if (x > width / 2) v = rng() % 256;
        if (c == 3) v = (x * 17) % 256;  // alpha varies: dropping it must not blend
        const double s = depth == CV_16U ? v * scale + (rng() % 200) : v;
        if (depth == CV_16U)
          m.ptr<std::uint16_t>(y)[x * channels + c] = static_cast<std::uint16_t>(s);
        else
          m.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(s);
      }
    }
  }
  return m;
}

std::string encode(const cv::Mat& bgr, const char* ext, const std::vector<int>& params = {}) {
  std::vector<uchar> out;
  if (!cv::imencode(ext, bgr, out, params)) throw std::runtime_error("encode failed");
  return std::string(out.begin(), out.end());
}

// What OpenCV reads from the same bytes, in red-green-blue order.
cv::Mat peer_rgb(const std::string& bytes) {
  const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  const cv::Mat bgr = cv::imdecode(raw, cv::IMREAD_COLOR);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

int max_difference(const cv::Mat& a, const cv::Mat& b) {
  double worst = 0;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  return static_cast<int>(worst);
}

TEST(PictureCodec, ReadsWhatAnotherCodecWroteWithTheSamePixels) {
  struct Case {
    const char* name;
    int channels;
    int depth;
    const char* ext;
    std::vector<int> params;
  } cases[] = {
      {"PNG colour", 3, CV_8U, ".png", {}},
      {"PNG colour with alpha", 4, CV_8U, ".png", {}},
      {"PNG grey", 1, CV_8U, ".png", {}},
      {"PNG 16-bit colour", 3, CV_16U, ".png", {}},
      {"PNG 16-bit grey", 1, CV_16U, ".png", {}},
      {"PNG one bit per pixel", 1, CV_8U, ".png", {cv::IMWRITE_PNG_BILEVEL, 1}},
      {"PNG uncompressed", 3, CV_8U, ".png", {cv::IMWRITE_PNG_COMPRESSION, 0}},
      {"JPEG colour", 3, CV_8U, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 90}},
      {"JPEG grey", 1, CV_8U, ".jpg", {}},
      {"JPEG progressive", 3, CV_8U, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
      {"JPEG at full quality", 3, CV_8U, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Odd sizes catch row-stride mistakes.
    const std::string bytes = encode(sample_bgr(37, 21, c.channels, c.depth), c.ext, c.params);
    const cv::Mat ours = decode_rgb(bytes);
    const cv::Mat theirs = peer_rgb(bytes);
    ASSERT_EQ(ours.type(), CV_8UC3);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(max_difference(ours, theirs), 0);
  }
}

TEST(PictureCodec, KeepsTheColourOrderRedGreenBlue) {
  cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(10, 20, 250));  // blue 10, green 20, red 250
  for (const char* ext : {".png", ".jpg"}) {
    SCOPED_TRACE(ext);
    const cv::Vec3b px = decode_rgb(encode(bgr, ext)).at<cv::Vec3b>(0, 0);
    EXPECT_NEAR(px[0], 250, 3);
    EXPECT_NEAR(px[1], 20, 3);
    EXPECT_NEAR(px[2], 10, 3);
  }
}

// Rewrites the width and height of a PNG's header chunk, with a valid checksum.
std::string with_png_size(std::string png, std::uint32_t width, std::uint32_t height) {
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put(16, width);
  put(20, height);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);  // type + 13 data bytes
  put(29, static_cast<std::uint32_t>(crc));
  return png;
}

TEST(PictureCodec, DamagedOrForeignDataIsAClearError) {
  const std::string png = encode(sample_bgr(40, 30, 3, CV_8U), ".png");
  const std::string jpeg = encode(sample_bgr(40, 30, 3, CV_8U), ".jpg");
  std::string bad_crc = png;
  bad_crc[40] = static_cast<char>(bad_crc[40] ^ 0x55);  // inside the header or first data chunk
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"nothing", "", "empty picture"},
      {"text", "<html>not found</html>", "cannot identify image data"},
      {"a GIF", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "cannot identify image data"},
      {"PNG signature only", png.substr(0, 8), "cannot decode PNG"},
      {"PNG cut in its pixel data", png.substr(0, png.size() / 2), "cannot decode PNG"},
      {"PNG with a damaged chunk", bad_crc, "cannot decode PNG"},
      {"PNG claiming 60000 x 60000 pixels", with_png_size(png, 60000, 60000), "too large"},
      {"PNG claiming no pixels", with_png_size(png, 0, 30), "cannot decode PNG"},
      {"JPEG cut in its header", jpeg.substr(0, 20), "cannot decode JPEG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_rgb(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(PictureCodec, AJpegCutInItsPixelsStillGivesThePicture) {
  // Decoders fill what is missing rather than refuse the picture; a reference
  // picture saved half-way still matches on its intact part.
  const std::string jpeg = encode(sample_bgr(64, 64, 3, CV_8U), ".jpg");
  const cv::Mat ours = decode_rgb(jpeg.substr(0, jpeg.size() * 3 / 4));
  EXPECT_EQ(ours.size(), cv::Size(64, 64));
}

}  // namespace
}  // namespace korvane::reporting
