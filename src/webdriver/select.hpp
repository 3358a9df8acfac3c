#pragma once
// The page's standard list element (<select>): choose options by visible
// text, value or index.

#include <string>
#include <vector>

#include "webdriver/session.hpp"

namespace korvane::webdriver {

class Select {
 public:
  /// UnexpectedTagNameException-like failure: InvalidArgumentException when
  /// `element` is not a <select>.
  explicit Select(WebElement element);

  std::vector<WebElement> options() const;
  std::vector<WebElement> all_selected_options() const;
  /// NoSuchElementException when nothing is selected.
  WebElement first_selected_option() const;
  bool is_multiple() const { return multiple_; }

  /// Options whose text, with blanks collapsed and trimmed, equals `text`
  /// (all of them for a multiple list, the first otherwise).
  void select_by_visible_text(const std::string& text) const;
  void select_by_value(const std::string& value) const;
  void select_by_index(int index) const;
  void deselect_all() const;

  const WebElement& element() const { return element_; }

 private:
  void choose(const WebElement& option) const;

  WebElement element_;
  bool multiple_ = false;
};

}  // namespace korvane::webdriver
