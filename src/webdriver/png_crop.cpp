/*
 * Decodes a PNG held in memory to RGBA pixels, clamps the wanted rectangle to the picture and
 * encodes that part as a new PNG. The encoder reads straight from the decoded buffer, so no
 * cropped copy of the pixels is made.
 */
#include "webdriver/png_crop.hpp"

#include "webdriver/errors.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace korvane::webdriver {

std::vector<std::uint8_t> crop_png(std::string_view png, long x, long y, long width, long height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    throw ScreenshotException(std::string("the screenshot is no PNG picture: ") + image.message);
  // Set before PNG_IMAGE_SIZE, which derives the buffer size from the format: four bytes for each
  // pixel.
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    throw ScreenshotException(std::string("the screenshot cannot be read: ") + image.message);
  }
  const long full_w = image.width, full_h = image.height;
  // The edges are clamped, not the size: x = -10 with width 50 gives left 0 and right 40, so 40
  // columns remain.
  const long left = std::clamp(x, 0L, full_w), top = std::clamp(y, 0L, full_h);
  const long right = std::clamp(x + width, 0L, full_w), bottom = std::clamp(y + height, 0L, full_h);
  if (right <= left || bottom <= top)
    throw ScreenshotException("the element lies outside the viewport: nothing of it can be captured");

  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.format = PNG_FORMAT_RGBA;
  out.width = static_cast<png_uint_32>(right - left);
  out.height = static_cast<png_uint_32>(bottom - top);
  // Rows lie a full picture width apart even though only part of each is written.
  const png_int_32 stride = static_cast<png_int_32>(full_w * 4);
  const png_byte* first = pixels.data() + top * stride + left * 4;
  // Without a buffer the first call only computes the size; the second one writes.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&out, nullptr, &size, 0, first, stride, nullptr))
    throw ScreenshotException(std::string("cannot write the element's picture: ") + out.message);
  std::vector<std::uint8_t> result(size);
  if (!png_image_write_to_memory(&out, result.data(), &size, 0, first, stride, nullptr))
    throw ScreenshotException(std::string("cannot write the element's picture: ") + out.message);
  result.resize(size);
  return result;
}

}  // namespace korvane::webdriver
