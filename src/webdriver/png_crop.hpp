#pragma once
// Cutting a rectangle out of a PNG picture (libpng), for element screenshots
// that a driver cannot take itself.

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::webdriver {

/// The part of `png` from (x, y) of `width` × `height` pixels, cut to the
/// picture's bounds, as a new PNG. Throws ScreenshotException when the
/// picture cannot be read or nothing of the rectangle lies inside it.
std::vector<std::uint8_t> crop_png(std::string_view png, long x, long y, long width, long height);

}  // namespace korvane::webdriver
