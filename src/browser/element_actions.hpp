#pragma once
// Pointer and keyboard actions on one element: click, type, hover (reporting)
// and the small utilities double_click, right_click and check (no report).

#include "browser/locator.hpp"
#include "browser/step_context.hpp"

#include <optional>
#include <string>

namespace korvane::browser {

/// The texts an action's author attached to it, as the script passes them.
struct StepTexts {
  std::string step_name;
  std::string success_message;
  std::string error_message;
};

struct Locator {
  std::optional<std::string> by;
  std::optional<std::string> value;
  ActionParams action_params;
};

namespace element_actions {

/// Raises the failure after reporting it.
void click(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts);
/// `text` starting with "$" names a value-store entry. Raises on failure.
void type(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts,
          const std::optional<std::string>& text);
/// Reports a failure and lets the script go on.
void hover(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts);

bool double_click(const StepContext& ctx, const std::optional<std::string>& by, const std::optional<std::string>& value);
bool right_click(const StepContext& ctx, const std::optional<std::string>& by, const std::optional<std::string>& value);
bool check(const StepContext& ctx, const std::optional<std::string>& by, const std::optional<std::string>& value);

}  // namespace element_actions
}  // namespace korvane::browser
