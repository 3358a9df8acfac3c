#include "common/python_json.hpp"

#include <cstdio>

namespace korvane::python_json {
namespace {

// Decodes one UTF-8 sequence at text[i]. Anything that is not well-formed
// UTF-8 (bad lead or continuation byte, truncation, overlong form, surrogate,
// beyond U+10FFFF) yields U+FFFD and consumes one byte, so the literal we
// write always evaluates in Python.
char32_t decode(std::string_view text, std::size_t& i) {
  const unsigned char b0 = static_cast<unsigned char>(text[i]);
  const int length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

// Re-encoding (rather than copying the input bytes) writes U+FFFD for a
// broken sequence.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Python's white space, as UTF-8 byte sequences. Texts are matched by bytes,
// so a stray byte is simply never white space.
constexpr std::string_view kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f", " ",
    "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

std::size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  if (const auto c = static_cast<unsigned char>(text.front()); c > 0x20 && c < 0x80) return 0;
  for (const auto s : kSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view text) {
  if (text.empty()) return 0;
  if (const auto c = static_cast<unsigned char>(text.back()); c > 0x20 && c < 0x80) return 0;
  for (const auto s : kSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return 0;
}

}  // namespace

std::string repr_str(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote_char = (has_single && !has_double) ? '"' : '\'';

  std::string out(1, quote_char);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = decode(text, i);
    char buf[16];
    if (cp == static_cast<char32_t>(quote_char) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
      out += static_cast<char>(cp);
    } else if (is_printable(cp)) {
      append_utf8(out, cp);
    } else if (cp < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += quote_char;
  return out;
}

std::string decode_utf8_ignore(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // A broken byte comes back as U+FFFD after one byte; a real U+FFFD takes three.
    if (decode(bytes, i) == 0xFFFD && i - start == 1) continue;
    out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::string_view py_lstrip(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  return text;
}

std::string_view py_rstrip(std::string_view text) {
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string_view py_strip(std::string_view text) { return py_rstrip(py_lstrip(text)); }

}  // namespace korvane::python_json
