#pragma once
// Choosing an option by its visible text, in the page's standard list or in
// a Select2 widget (which hides the real list and draws its own box, results
// list and search box).

#include "browser/element_actions.hpp"
#include "browser/step_context.hpp"

#include <optional>
#include <string>

namespace korvane::browser {

namespace dropdown {

/// The widget's own parts, found by their class names. The option text goes
/// in through an XPath string literal, so any text (quotes included) stays
/// one literal.
std::string trigger_xpath();
std::string option_exact_xpath(const std::string& text);
std::string option_contains_xpath(const std::string& text);
std::string search_box_xpath();

/// Reports "FAILED" (not found, not clickable, click intercepted) or
/// "ERROR" (anything else) and never raises for a failed selection: the
/// script goes on with its next step.
void select_option_by_text(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts,
                           const std::optional<std::string>& text);

}  // namespace dropdown
}  // namespace korvane::browser
