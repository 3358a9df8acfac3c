/*
 * Decodes PNG and JPEG bytes into 8-bit RGB arrays through libpng and libjpeg. decode_rgb picks
 * the decoder from the leading bytes. Each decoder works in two stages: a begin step reads the
 * header and fixes the output format, then the decoder checks the size and allocates the array,
 * and a rows step fills it. A library error during either step jumps back into it and makes it
 * return false; the decoder then throws with the text left in its error buffer. A local Owner
 * struct frees the library's state when the decoder returns or throws.
 */
#include "reporting/picture_codec.hpp"

#include <png.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// Both libraries report errors by longjmp. Every function below that calls
// setjmp holds only plain data, so the jump never skips a destructor; the
// C++ objects (the pixel array, the library handles' owners) live in the
// callers.

namespace korvane::reporting {
namespace {

// A picture this large is refused before its pixels are allocated: a few
// hundred bytes of compressed data can otherwise claim gigabytes.
constexpr unsigned long long kMaxPixels = 100'000'000ULL;

// 10000x10000 is exactly the limit and passes; 10001x10000 is refused. The callers pass 32-bit
// sizes, so the 64-bit product cannot wrap.
void check_size(unsigned long long width, unsigned long long height) {
  if (width == 0 || height == 0) throw std::runtime_error("the picture has no pixels");
  if (width * height > kMaxPixels) {
    throw std::runtime_error("the picture is too large (" + std::to_string(width) + "x" + std::to_string(height) +
                             ")");
  }
}

// ---- PNG ------------------------------------------------------------------------

struct PngInput {
  // Borrowed from the caller's bytes, which must stay alive until decoding ends.
  const unsigned char* data;
  std::size_t size;
  // Offset of the next unread byte; it never passes size.
  std::size_t pos;
  char error[200];
};

// libpng requires that this handler does not return. The message is copied into the input first,
// cut to 199 characters if longer, so that it is still there after the jump.
void png_on_error(png_structp png, png_const_charp message) {
  auto* input = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(input->error, sizeof input->error, "%s", message ? message : "damaged PNG data");
  png_longjmp(png, 1);
}

// Warnings are dropped and decoding goes on; unlike the error handler, this one may return.
void png_on_warning(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  // Since pos never passes size, the subtraction cannot wrap. png_error jumps away, so a read that
  // asks for too much copies nothing.
  if (count > input->size - input->pos) png_error(png, "the PNG data ends early");
  std::memcpy(out, input->data + input->pos, count);
  input->pos += count;
}

struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
};

// Reads the header and sets up the conversion to 8-bit RGB. False on failure
// (the reason is in input->error).
bool png_begin(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // No colour bit means grey, with or without alpha. A 1-bit grey picture is first widened to 8
  // bits, then its single channel is repeated as red, green and blue.
  if ((color & PNG_COLOR_MASK_COLOR) == 0) {
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  // Must follow the requests above: it applies them to info, so the channel count and row size
  // that decode_png checks describe the converted rows.
  png_read_update_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  return true;
}

bool png_rows(png_structp png, png_bytepp rows) {
  // A new jump target is needed here, because the one set in png_begin became invalid when that
  // function returned.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

cv::Mat decode_png(std::string_view bytes) {
  PngInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, png_on_error, png_on_warning);
  if (!png) throw std::runtime_error("cannot decode PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  // Holds the addresses of both handles and is set up before info is tested, so png is freed even
  // when info could not be created.
  struct Owner {
    png_structp* png;
    png_infop* info;
    ~Owner() { png_destroy_read_struct(png, info, nullptr); }
  } owner{&png, &info};
  if (!info) throw std::runtime_error("cannot decode PNG: out of memory");
  png_set_read_fn(png, &input, png_read_memory);

  PngHeader header{};
  if (!png_begin(png, info, &header)) throw std::runtime_error(std::string("cannot decode PNG: ") + input.error);
  check_size(header.width, header.height);
  // libpng writes its rows straight into the array, so a row longer than three bytes per pixel
  // would run past its place.
  if (png_get_channels(png, info) != 3 || png_get_rowbytes(png, info) != std::size_t{header.width} * 3) {
    throw std::runtime_error("cannot decode PNG: unexpected pixel layout");
  }
  cv::Mat out(static_cast<int>(header.height), static_cast<int>(header.width), CV_8UC3);
  std::vector<png_bytep> rows(header.height);
  // The row table points into out, so the pixels need no copy afterwards.
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = out.ptr<png_byte>(static_cast<int>(y));
  if (!png_rows(png, rows.data())) throw std::runtime_error(std::string("cannot decode PNG: ") + input.error);
  return out;
}

// ---- JPEG -----------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr base;  // first member: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char error[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. The text is formatted into the
// buffer before the jump, while cinfo still describes the error.
void jpeg_on_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->error);
  std::longjmp(errors->jump, 1);
}

// Corrupt-data warnings leave grey where pixels are missing, as decoders do;
// nothing is printed.
void jpeg_on_message(j_common_ptr, int) {}

bool jpeg_begin(jpeg_decompress_struct* cinfo, JpegErrors* errors, const unsigned char* data, unsigned long size) {
  if (setjmp(errors->jump)) return false;
  jpeg_mem_src(cinfo, data, size);
  jpeg_read_header(cinfo, TRUE);
  // Grey and three-component pictures can be converted to RGB; four-component ones such as CMYK
  // are refused with a reason of their own.
  if (cinfo->num_components != 1 && cinfo->num_components != 3) {
    std::snprintf(errors->error, sizeof errors->error, "%d colour components are not supported",
                  cinfo->num_components);
    return false;
  }
  cinfo->out_color_space = JCS_RGB;
  // Fills in the output size before decompression starts, so that decode_jpeg can check it and
  // allocate the array first.
  jpeg_calc_output_dimensions(cinfo);
  return true;
}

bool jpeg_rows(jpeg_decompress_struct* cinfo, JpegErrors* errors, unsigned char* pixels, std::size_t step) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(cinfo);
  // jpeg_read_scanlines advances output_scanline itself, which ends the loop. step is the array's
  // row length in bytes: with a step of 300, row 2 starts at byte 600.
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = pixels + step * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

cv::Mat decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  // The error manager must be in place before jpeg_create_decompress, which already reports its
  // errors through it.
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpeg_on_error;
  errors.base.emit_message = jpeg_on_message;
  jpeg_create_decompress(&cinfo);
  struct Owner {
    jpeg_decompress_struct* cinfo;
    ~Owner() { jpeg_destroy_decompress(cinfo); }
  } owner{&cinfo};

  if (!jpeg_begin(&cinfo, &errors, reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<unsigned long>(bytes.size()))) {
    throw std::runtime_error(std::string("cannot decode JPEG: ") + errors.error);
  }
  check_size(cinfo.output_width, cinfo.output_height);
  if (cinfo.output_components != 3) throw std::runtime_error("cannot decode JPEG: unexpected pixel layout");
  cv::Mat out(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width), CV_8UC3);
  if (!jpeg_rows(&cinfo, &errors, out.data, out.step)) {
    throw std::runtime_error(std::string("cannot decode JPEG: ") + errors.error);
  }
  return out;
}

// substr stops at the end of the data, so input shorter than the magic simply compares unequal.
bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

}  // namespace

cv::Mat decode_rgb(std::string_view bytes) {
  if (bytes.empty()) throw std::runtime_error("empty picture");
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes);
  if (starts_with(bytes, "\xff\xd8\xff")) return decode_jpeg(bytes);
  throw std::runtime_error("cannot identify image data");
}

}  // namespace korvane::reporting
