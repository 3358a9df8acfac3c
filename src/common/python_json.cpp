/*
 * Writes JSON values as text in three layouts (compact JSON, indented JSON and Python literals)
 * and measures how deeply a text or a value is nested. The writers recurse once per level and
 * append to one string owned by the outermost call. Each container is checked against the depth
 * limit before it is entered, so a value that is too deep ends in an exception instead of a
 * partial result. The compact and the Python writer share the container layout, while the indented
 * one hands scalars and empty containers to the compact one. The depth measurements themselves use
 * no recursion.
 */
#include "common/python_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvane::python_json {
namespace {

// Decodes one UTF-8 sequence at text[i]; invalid bytes come back as U+FFFD
// so that a broken input never produces broken JSON.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // `i` must be inside the text on entry and moves forward by at least one byte on every path,
  // which is what ends the callers' loops.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  // The lead byte gives the length and the top bits, and each continuation byte adds six more: C3
  // A7 starts with 3 and becomes (3 << 6) | 0x27 = U+00E7.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, because the byte that broke the sequence may itself start
      // a valid character.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += length;
  return cp;
}

void append_u_escape(std::string& out, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", value);
  out += buf;
}

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    if (!ensure_ascii) {
      out.append(text.substr(start, i - start));
      continue;
    }
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

void append_number(std::string& out, const Json& value) {
  if (value.is_number_integer()) {
    // is_number_integer() holds for unsigned values too; reading those as uint64_t keeps numbers
    // above the int64_t maximum from turning negative.
    out += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
  } else {
    const double d = value.get<double>();
    // json.dumps writes the non-finite values as JavaScript names.
    if (std::isnan(d)) {
      out += "NaN";
    } else if (std::isinf(d)) {
      out += d > 0 ? "Infinity" : "-Infinity";
    } else {
      out += repr_float(d);
    }
  }
}

// An object or array on one line, as both one-line writers show it: ", "
// between items and ": " after a key; the writers bring their own keys and items.
template <class WriteKey, class WriteItem>
void append_container(std::string& out, const Json& value, WriteKey write_key, WriteItem write_item) {
  // Empty for the first item only, so no separator leads or trails and an empty container comes
  // out as {} or [].
  const char* separator = "";
  if (value.is_object()) {
    out += '{';
    for (const auto& [key, member] : value.items()) {
      out += separator;
      separator = ", ";
      write_key(key);
      out += ": ";
      write_item(member);
    }
    out += '}';
  } else {
    out += '[';
    for (const auto& item : value) {
      out += separator;
      separator = ", ";
      write_item(item);
    }
    out += ']';
  }
}

void check_depth(int depth) {
  // The outermost container counts as level 1: kMaxDepth levels pass and one more throws.
  if (depth > kMaxDepth) {
    throw std::invalid_argument("value nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
}

// `depth` is the number of containers around the value, so scalars never trigger the check, and a
// container is tested as level depth + 1.
void dump_compact(std::string& out, const Json& value, bool ensure_ascii, int depth = 0) {
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      check_depth(depth + 1);
      append_container(
          out, value, [&](const std::string& key) { append_json_string(out, key, ensure_ascii); },
          [&](const Json& item) { dump_compact(out, item, ensure_ascii, depth + 1); });
      break;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>(), ensure_ascii);
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::null:
    // JSON has no form for discarded or binary values; null keeps the output parseable.
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    default:
      append_number(out, value);
  }
}

void dump_indented(std::string& out, const Json& value, int indent, int depth) {
  // Checked here for empty containers as well, because the compact writer they are handed to
  // starts counting from zero again.
  if (value.is_structured()) check_depth(depth + 1);
  // Items sit one level deeper than the closing bracket. With an indent of 2, {"a": [1]} puts "a"
  // after 2 spaces, 1 after 4, and the closers after 2 and 0.
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      append_json_string(out, key, false);
      out += ": ";
      dump_indented(out, member, indent, depth + 1);
    }
    newline(depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      dump_indented(out, item, indent, depth + 1);
    }
    newline(depth);
    out += ']';
  } else {
    dump_compact(out, value, false);
  }
}

void append_repr(std::string& out, const Json& value, int depth = 0) {
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      check_depth(depth + 1);
      append_container(
          out, value, [&](const std::string& key) { out += repr_str(key); },
          [&](const Json& item) { append_repr(out, item, depth + 1); });
      break;
    case Json::value_t::string:
      out += repr_str(value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "None";
      break;
    default:
      // Floats bypass append_number(), which would write NaN and Infinity where Python's repr has
      // nan and inf.
      if (value.is_number_float()) {
        out += repr_float(value.get<double>());
      } else {
        append_number(out, value);
      }
  }
}

}  // namespace

// Counts open brackets in one pass and stops at the first one beyond the limit: with a limit of 2,
// "[[1]]" passes and "[[[1]]]" is caught at its third bracket. Whether the brackets pair up
// correctly is left to the parser.
bool nested_deeper_than(std::string_view json_text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and expose the brackets
      // after it.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool value_deeper_than(const Json& value, int limit) {
  // An explicit stack on the heap replaces the call stack. It holds pointers into `value`, which
  // must stay unchanged during the walk.
  std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Taken by copy, since pop_back() destroys the entry and the loop below may reallocate the
    // vector.
    const auto [next, depth] = pending.back();
    pending.pop_back();
    if (!next->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& item : *next) pending.emplace_back(&item, depth + 1);
  }
  return false;
}

std::string str(const Json& value) {
  // Only a text at the top level goes without quotes: "a" gives a, but ["a"] gives ['a'].
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

std::string dumps(const Json& value) {
  std::string out;
  dump_compact(out, value, true);
  return out;
}

std::string dumps_indented(const Json& value, int indent) {
  std::string out;
  dump_indented(out, value, indent, 0);
  return out;
}

std::string repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  append_json_string(out, text, true);
  return out;
}

std::string repr_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Negative zero compares equal to 0, so only its sign bit tells the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, then laid out the way float.__repr__ does:
  // positional for exponents in [-4, 16), scientific otherwise.
  std::array<char, 64> buf{};
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double; the longest result, about 24 characters, fits the buffer easily.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string sci(buf.data(), end);
  std::string sign;
  // The sign is set aside so that positions in `digits` count from the first digit.
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = sign;
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 0.00015 the exponent is -4 and the digits are "15", so three zeros go in between.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // Digits before the point: 1234.5 has exponent 3 and splits after four. 100.0 has the single
      // digit "1", gets two zeros and then ".0", which marks it as a float.
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp_buf[16];
    // At least two exponent digits, as Python writes them: 1e+16, 1.5e-07, 1e+100.
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  }
  return out;
}

}  // namespace korvane::python_json
