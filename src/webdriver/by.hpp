#pragma once
// Locator strategies. The eight names are the usual client names; W3C drivers
// only know css selector, link text, partial link text, tag name and xpath, so
// id, name and class name are sent as CSS selectors, escaped so the value is
// matched literally.

#include <string>
#include <string_view>

namespace korvane::webdriver {

struct By {
  std::string strategy;  ///< "id", "xpath", "css selector", ...
  std::string value;

  static By id(std::string v) { return {"id", std::move(v)}; }
  static By xpath(std::string v) { return {"xpath", std::move(v)}; }
  static By link_text(std::string v) { return {"link text", std::move(v)}; }
  static By partial_link_text(std::string v) { return {"partial link text", std::move(v)}; }
  static By name(std::string v) { return {"name", std::move(v)}; }
  static By tag_name(std::string v) { return {"tag name", std::move(v)}; }
  static By class_name(std::string v) { return {"class name", std::move(v)}; }
  static By css_selector(std::string v) { return {"css selector", std::move(v)}; }

  bool operator==(const By&) const = default;
};

/// The (using, value) pair a W3C driver accepts. Throws InvalidArgumentException
/// for a strategy that is none of the eight and InvalidSelectorException for a
/// class name with blanks in it (a compound class cannot be one class).
By to_w3c(const By& locator);

/// True for the eight strategy texts.
bool is_known_strategy(std::string_view strategy);

/// CSS.escape(): `ident` as a CSS identifier.
std::string css_escape_identifier(std::string_view ident);
/// `text` as a double-quoted CSS string, quotes included.
std::string css_quote_string(std::string_view text);
/// `text` as an XPath 1.0 string literal: in the `preferred` quote (' or "),
/// in the other one when the text holds the preferred one, concat() of
/// pieces when it holds both. Logged locators read as their authors wrote
/// them, so each caller prefers the quote its locators are written with.
std::string xpath_literal(std::string_view text, char preferred = '\'');

}  // namespace korvane::webdriver
