/*
 * Works a list through its option elements, which are looked up anew for each call that needs
 * them, so changes in the page are seen. The select methods hand their hits to choose(), which
 * clicks only what is not selected yet. multiple_ is read once in the constructor; it decides
 * whether the text and value searches stop at their first hit and whether deselect_all() is
 * allowed.
 */
#include "webdriver/select.hpp"

#include <algorithm>
#include <cctype>

#include "webdriver/errors.hpp"

namespace korvane::webdriver {
namespace {

std::string collapse_blanks(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      // A run of blanks is only remembered here and written as one space before the next
      // character, so leading and trailing runs vanish: "  a \n b " becomes "a b".
      blank = !out.empty();
    } else {
      if (blank) out.push_back(' ');
      blank = false;
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Select::Select(WebElement element) : element_(std::move(element)) {
  std::string tag = element_.tag_name();
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
  if (tag != "select") throw InvalidArgumentException("Select only works on <select> elements, not on <" + tag + ">");
  // A missing attribute gives no value and means a single-choice list; any value but "false" means
  // a multiple one.
  const auto multiple = element_.attribute("multiple");
  multiple_ = multiple && *multiple != "false";
}

std::vector<WebElement> Select::options() const { return element_.find_elements(By::tag_name("option")); }

std::vector<WebElement> Select::all_selected_options() const {
  std::vector<WebElement> out;
  for (auto& o : options())
    if (o.is_selected()) out.push_back(std::move(o));
  return out;
}

WebElement Select::first_selected_option() const {
  for (auto& o : options())
    if (o.is_selected()) return o;
  throw NoSuchElementException("No options are selected");
}

void Select::choose(const WebElement& option) const {
  // Checked before the selected state, so a disabled option throws even when it is already
  // selected. In a multiple list, hits chosen before it stay selected.
  if (!option.is_enabled()) throw ElementNotInteractableException("You may not select a disabled option");
  // Clicking a selected option of a multiple list would deselect it.
  if (!option.is_selected()) option.click();
}

void Select::select_by_visible_text(const std::string& text) const {
  // The browser's own normalize-space() does the exact match in one round trip.
  const std::string wanted = collapse_blanks(text);
  const auto matches =
      element_.find_elements(By::xpath(".//option[normalize-space(.) = " + xpath_literal(wanted) + "]"));
  if (matches.empty()) throw NoSuchElementException("Cannot locate option with visible text: " + text);
  for (const auto& option : matches) {
    choose(option);
    if (!multiple_) return;
  }
}

void Select::select_by_value(const std::string& value) const {
  const auto matches = element_.find_elements(By::css_selector("option[value =" + css_quote_string(value) + "]"));
  if (matches.empty()) throw NoSuchElementException("Cannot locate option with value: " + value);
  for (const auto& option : matches) {
    choose(option);
    if (!multiple_) return;
  }
}

void Select::select_by_index(int index) const {
  for (const auto& option : options()) {
    // The browser's own index property is compared, not the position in the vector. Each option
    // looked at costs a request, and the loop ends at the hit.
    const Json i = option.property("index");
    if (i.is_number_integer() && i.get<int>() == index) {
      choose(option);
      return;
    }
  }
  throw NoSuchElementException("Could not locate element with index " + std::to_string(index));
}

void Select::deselect_all() const {
  if (!multiple_) throw UnsupportedOperationException("You may only deselect all options of a multi-select");
  // Here the toggling is wanted: a click on a selected option clears it.
  for (const auto& o : options())
    if (o.is_selected()) o.click();
}

}  // namespace korvane::webdriver
