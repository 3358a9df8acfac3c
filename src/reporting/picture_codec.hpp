#pragma once
// Reading pictures without OpenCV's codec library: its image-I/O module drags
// in well over a hundred shared libraries at start-up for the two formats the
// agent ever reads (PNG screenshots, PNG or JPEG reference pictures). libpng
// and libjpeg decode them straight into the pixel arrays the matching uses.

#include <opencv2/core.hpp>

#include <string_view>

namespace korvane::reporting {

/// Decodes PNG or JPEG bytes into an 8-bit, three-channel array in
/// red-green-blue order. Palette and grey pictures are expanded to colour,
/// 16-bit samples keep their high byte and an alpha channel is dropped (not
/// blended). Throws std::runtime_error for anything else or for damaged data.
cv::Mat decode_rgb(std::string_view bytes);

}  // namespace korvane::reporting
