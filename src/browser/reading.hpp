#pragma once
// Reading and verification steps: reading an element's text into the value
// store and the project's global parameters, checking that a text or an
// element is visible, comparing an actual value with an expected one, and
// writing one global parameter back to the backend.

#include "browser/element_actions.hpp"
#include "browser/step_context.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::browser {

/// A comparison that did not hold; the interpreter shows it as AssertionError.
class AssertionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace reading {

using Json = nlohmann::ordered_json;

/// Reads the element's text (its "value" attribute when the text is empty),
/// cuts `text_to_remove` out of it, stores the result under `key` and writes
/// it as a global parameter. Reports a failure and lets the script go on;
/// in agent mode nothing is reported.
void get_element_text(const StepContext& ctx, const StepId& step_id, const Locator& where, const std::string& key,
                      const std::optional<std::string>& project_id, const std::string& success_message,
                      const std::string& error_message, const std::optional<std::string>& text_to_remove);

/// Text mode when `text` holds more than blanks, else element mode on the
/// first entry of `action_params`. Raises on failure after reporting.
void visibility_check(const StepContext& ctx, const StepId& step_id, const std::optional<std::string>& project_id,
                      const StepTexts& texts, const ActionParams& action_params,
                      const std::optional<std::string>& text);

/// `resolved_params`: a JSON array of {"key", "value"} objects. Raises for a
/// comparison that fails or cannot be made; missing or unsupported
/// parameters are reported and the script goes on.
void assertion(const StepContext& ctx, const StepId& step_id, const std::optional<std::string>& project_id,
               const StepTexts& texts, const Json& resolved_params);

/// The assertion as single-case scripts write it: the located element's text
/// (read as get_element_text reads it) EQUALS `expected`. A failed lookup of
/// the element is an unexpected error of the comparison.
void assertion_on_element(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts,
                          const Json& expected);

/// Writes (project id, key, value) as a global parameter. A project id that
/// is no whole number raises the record's ValidationError; an error of the
/// send raises std::runtime_error("Global param update edilirken hata").
/// False, with an error line, when the backend did not take the value (an
/// error status, no or no readable answer): the write is then not done.
bool updateGlobalParamValue(const StepContext& ctx, const Json& project_id, const Json& key, const Json& value);

/// An assertion variable: a text starting with "$" is looked up first in the
/// project's global parameters, then in the value store (absent when found
/// nowhere); any other value is returned unchanged. Without a project id the
/// backend is not asked.
Json resolve_variable(const StepContext& ctx, const std::optional<std::string>& project_id, const Json& value);

/// Whether the assertion type (upper case) holds for the two values, compared
/// in the text forms Python's str() gives them; nothing for a type it does
/// not know. Throws std::invalid_argument (Python's float() text) when a
/// number comparison gets a non-number.
std::optional<bool> assertion_holds(const std::string& upper_type, const Json& actual, const Json& expected);

}  // namespace reading
}  // namespace korvane::browser
