#include "scriptgen/literals.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace korvane::scriptgen {
namespace {

// One escaping routine for the three literal kinds: they differ only in the
// quote they protect and in whether a line feed may stay raw.
using SpecialTable = std::array<bool, 256>;

constexpr SpecialTable special_table(char quote, bool keep_line_feeds) {
  SpecialTable t{};
  for (const char c : {'\\', '\r', '\0', quote}) t[static_cast<unsigned char>(c)] = true;
  if (!keep_line_feeds) t['\n'] = true;
  return t;
}

std::string escape(std::string_view text, char quote, bool keep_line_feeds) {
  static constexpr SpecialTable kSingle = special_table('\'', false);
  static constexpr SpecialTable kDouble = special_table('"', false);
  static constexpr SpecialTable kTriple = special_table('"', true);
  const SpecialTable& table = quote == '\'' ? kSingle : (keep_line_feeds ? kTriple : kDouble);
  const auto special = [&](char c) { return table[static_cast<unsigned char>(c)]; };
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t run = 0;  // start of the pending stretch of ordinary characters
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!special(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      // A raw CR would be read by Python's tokenizer as a line break (and
      // turned into LF even inside a triple-quoted literal), so it is always
      // escaped; a raw NUL makes the whole script uncompilable.
      case '\r': out += "\\r"; break;
      case '\0': out += "\\x00"; break;
      default:
        out += '\\';
        out += c;
    }
  }
  out.append(text.substr(run));
  return out;
}

}  // namespace

std::string escape_single(std::string_view text) { return escape(text, '\'', false); }
std::string escape_double(std::string_view text) { return escape(text, '"', false); }
std::string escape_triple(std::string_view text) { return escape(text, '"', true); }

std::string single_quoted(std::string_view text) { return "'" + escape_single(text) + "'"; }
std::string double_quoted(std::string_view text) { return "\"" + escape_double(text) + "\""; }
std::string triple_quoted(std::string_view text) { return "\"\"\"" + escape_triple(text) + "\"\"\""; }

std::string json_string_literal(std::string_view text) {
  const std::string json = python_json::quote(text);
  // Python reads "\ud83d\ude00" as two lone surrogates, not as the emoji;
  // rewrite each surrogate pair as one \U escape of the character itself.
  std::string out;
  out.reserve(json.size());
  const auto hex_at = [&](std::size_t pos) -> long {
    if (pos + 6 > json.size() || json[pos] != '\\' || json[pos + 1] != 'u') return -1;
    return std::strtol(json.substr(pos + 2, 4).c_str(), nullptr, 16);
  };
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] == '\\') {
      const long high = hex_at(i);
      if (high >= 0xD800 && high <= 0xDBFF) {
        const long low = hex_at(i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          const unsigned long cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\U%08lx", cp);
          out += buf;
          i += 12;
          continue;
        }
      }
      // Any other escape is two characters (\uXXXX is copied on by the loop).
      out += json[i];
      out += json[i + 1];
      i += 2;
      continue;
    }
    out += json[i++];
  }
  return out;
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return python_json::repr_float(value.get<double>());
  return python_json::repr(value);
}

std::string bare_value(const Json& value) {
  if (value.is_string()) return double_quoted(value.get_ref<const std::string&>());
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return "float(" + double_quoted(python_json::repr_float(value.get<double>())) + ")";
  }
  if (value.is_structured()) return python_json::repr(value);
  return text_form(value);
}

bool is_plain_identifier(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string int_or_none(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string("None");
}

}  // namespace korvane::scriptgen
