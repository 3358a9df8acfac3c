// Any bytes as a picture the image matching decodes: a reference picture
// (PNG or JPEG, the user's file) or the screenshot the driver sends.
#include "reporting/picture_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const cv::Mat rgb = korvane::reporting::decode_rgb(std::string_view(reinterpret_cast<const char*>(data), size));
    // A decoded picture is always what the matching expects: pixels, three
    // 8-bit channels, rows back to back, within the size limit.
    if (rgb.empty() || rgb.type() != CV_8UC3 || !rgb.isContinuous()) __builtin_trap();
    if (static_cast<unsigned long long>(rgb.rows) * static_cast<unsigned long long>(rgb.cols) > 100'000'000ULL) {
      __builtin_trap();
    }
    // Every pixel is readable (AddressSanitizer checks the whole array).
    unsigned sum = 0;
    for (int y = 0; y < rgb.rows; ++y) sum += rgb.ptr<unsigned char>(y)[rgb.cols * 3 - 1];
    (void)sum;
  } catch (const std::runtime_error&) {
    // Damaged or foreign data: the documented refusal.
  }
  return 0;
}
