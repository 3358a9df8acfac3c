/*
 * Translates locators into strategies a W3C driver accepts and quotes text for CSS and XPath. The
 * strategy text decides the target form, and the value then goes through the CSS helper that fits
 * its place: a quoted string inside an attribute selector, an escaped identifier for a class or
 * tag. The XPath quoting stands apart from that path. No function keeps state between calls.
 */
#include "webdriver/by.hpp"

#include <array>
#include <cstdio>

#include "webdriver/errors.hpp"

namespace korvane::webdriver {
namespace {

// to_w3c compares against its own literals, not this table, so a new strategy has to be added in
// both places.
constexpr std::array<std::string_view, 8> kStrategies{"id",   "xpath",    "link text",  "partial link text",
                                                      "name", "tag name", "class name", "css selector"};

// The space ends the escape: "1a" becomes \31 a, while \31a would read as the single code point
// U+031A.
void append_hex_escape(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\%x ", c);
  out += buf;
}

}  // namespace

bool is_known_strategy(std::string_view strategy) {
  for (auto s : kStrategies)
    if (s == strategy) return true;
  return false;
}

std::string css_escape_identifier(std::string_view ident) {
  std::string out;
  out.reserve(ident.size() + 8);
  for (std::size_t i = 0; i < ident.size(); ++i) {
    const auto c = static_cast<unsigned char>(ident[i]);
    if (c == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD, as CSS.escape does
    } else if ((c >= 0x01 && c <= 0x1F) || c == 0x7F || (i == 0 && c >= '0' && c <= '9') ||
               (i == 1 && c >= '0' && c <= '9' && ident[0] == '-')) {
      // A digit can neither start an identifier nor follow a leading hyphen, so "-5" becomes -\35
      // with its closing space.
      append_hex_escape(out, c);
    } else if (i == 0 && c == '-' && ident.size() == 1) {
      out += "\\-";
    } else if (c >= 0x80 || c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
               (c >= 'a' && c <= 'z')) {
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string css_quote_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == 0) {
      out += "\xEF\xBF\xBD";
    } else if (c < 0x20 || c == 0x7F) {
      // A raw newline would break off a CSS string, so it is written as \a and a space.
      append_hex_escape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string xpath_literal(std::string_view text, char preferred) {
  const char other = preferred == '"' ? '\'' : '"';
  if (text.find(preferred) == std::string_view::npos) return preferred + std::string(text) + preferred;
  if (text.find(other) == std::string_view::npos) return other + std::string(text) + other;
  // Both quote kinds: single-quoted pieces glued with "'" between them.
  std::string out = "concat(";
  // For a'b"c this builds concat('a', "'", 'b"c'). At least one single quote is present here, so
  // concat gets the two or more arguments it requires; a quote at either end just adds an empty ''
  // piece.
  std::size_t start = 0;
  while (true) {
    const std::size_t q = text.find('\'', start);
    out += "'" + std::string(text.substr(start, q == std::string_view::npos ? q : q - start)) + "'";
    if (q == std::string_view::npos) break;
    out += ", \"'\", ";
    start = q + 1;
  }
  out += ")";
  return out;
}

By to_w3c(const By& locator) {
  const std::string& s = locator.strategy;
  // As a quoted attribute value, an id such as "1.a" needs no identifier escaping, which #id
  // would.
  if (s == "id") return By::css_selector("[id=" + css_quote_string(locator.value) + "]");
  if (s == "name") return By::css_selector("[name=" + css_quote_string(locator.value) + "]");
  if (s == "class name") {
    // An empty name would leave a bare ".", which is no selector.
    if (locator.value.empty()) throw InvalidSelectorException("class name must not be empty");
    if (locator.value.find_first_of(" \t\n\r\f") != std::string::npos)
      throw InvalidSelectorException("compound class names are not permitted: " + locator.value);
    return By::css_selector("." + css_escape_identifier(locator.value));
  }
  if (s == "tag name") {
    if (locator.value.empty()) throw InvalidSelectorException("tag name must not be empty");
    // "*" keeps its meaning of "any element", as the tag name strategy has it.
    return By::css_selector(locator.value == "*" ? locator.value : css_escape_identifier(locator.value));
  }
  if (s == "xpath" || s == "link text" || s == "partial link text" || s == "css selector") return locator;
  throw InvalidArgumentException("unknown locator strategy: " + s);
}

}  // namespace korvane::webdriver
