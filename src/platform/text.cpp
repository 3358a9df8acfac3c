/*
 * Converts text between UTF-8 and wide strings, and filesystem paths to and from UTF-8. On Windows
 * the system API does the work and the path functions go through it, since a native path there is
 * wide. Elsewhere the conversion is written out, one wchar_t per code point, and the path
 * functions bypass it and copy the bytes unchanged.
 */
#include "platform/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvane::platform {

#ifdef _WIN32

std::wstring widen(std::string_view utf8) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text returns early.
  if (utf8.empty()) return {};
  // With no buffer the call only returns the size needed; the explicit length means no terminator
  // is counted.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

#else

// Only Windows speaks UTF-16; elsewhere wchar_t is UTF-32. Kept for the tests
// and for code that must compile everywhere.
std::wstring widen(std::string_view utf8) {
  std::wstring out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence cut off by the end, gives one U+FFFD and skips one byte, so a
    // final E2 82 yields two. The length test also keeps the loop below inside the text.
    if (len == 0 || i + static_cast<std::size_t>(len) > utf8.size()) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: for E2 82 AC, 0xFF >> 4 leaves 2, then six bits at a
    // time give 0x82 and 0x20AC.
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(static_cast<wchar_t>(cp));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string narrow(std::wstring_view wide) {
  std::string out;
  for (const wchar_t w : wide) {
    const auto cp = static_cast<char32_t>(w);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

#endif

std::filesystem::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(widen(utf8));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return narrow(path.native());
#else
  return path.native();
#endif
}

}  // namespace korvane::platform
