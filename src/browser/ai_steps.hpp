#pragma once
// The AI-driven steps of the step runtime: describe the page's interactive
// elements to the model, let it choose one step action and perform it through
// the ordinary step families; send a free prompt; keep a page description in
// the value store. None of them raises to the step script: every failure ends
// in a status and a message.
//
// This family sits beside the model client but builds into the browser
// runtime, because it drives the other step families and the facade forwards
// to it.

#include "ai/model_answer.hpp"
#include "browser/element_actions.hpp"
#include "browser/step_context.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace korvane::ai {

using browser::StepContext;
using browser::StepId;
using browser::StepTexts;

/// The CSS selectors of interactive elements, in the order they are scanned.
inline constexpr std::array<const char*, 7> kInteractiveSelectors = {
    "a", "button", "[role='button']", "input:not([type='hidden'])", "textarea", "select", "[onclick]"};

/// The attributes of an element record, in record order (after "tag" and "text").
inline constexpr std::array<const char*, 9> kElementAttributes = {
    "id", "name", "class", "type", "placeholder", "value", "href", "aria-label", "title"};

/// How the page description reads the page.
enum class PageReading {
  /// One WebDriver request per fact: display state, tag, text and each
  /// attribute of every candidate. The reference reading.
  per_attribute,
  /// One script per selector that returns every candidate's display state,
  /// tag, text and attributes at once. Same records, a fraction of the time.
  one_script_per_selector,
};

/// The page description: a two-space indented JSON array of the visible
/// interactive elements (non-ASCII kept), at most `max_elements` records; or
/// nothing when no element qualifies or the collection fails. Pauses 10
/// seconds (scaled) before each selector.
std::optional<std::string> get_interactive_elements_info(const StepContext& ctx, int max_elements = 500,
                                                         PageReading reading = PageReading::one_script_per_selector);

/// A locator pair (strategy text, value) for an element description shaped
/// like a page-description record; nothing when no rule applies.
std::optional<std::pair<std::string, std::string>> find_element_from_ai_info(const StepContext& ctx,
                                                                             const StepId& step_id,
                                                                             const Json& ai_target_element);

/// Asks the model for one step action on the current page and performs it.
/// Publishes the step status message; never raises.
void interpret_and_execute_ai_command(const StepContext& ctx, const StepId& step_id, const StepTexts& texts,
                                      const std::optional<std::string>& user_instruction,
                                      const std::optional<std::string>& response_storage_key);

/// Sends `prompt` unchanged and puts the answer into the step's log record
/// (posted outside agent mode only); never raises.
void process_ai_prompt(const StepContext& ctx, const StepId& step_id, const StepTexts& texts,
                       const std::optional<std::string>& prompt, const std::optional<std::string>& storage_key);

/// Stores the page description ("[]" when there is none) under `storage_key`
/// in the value store and publishes the step status message; never raises.
void save_interactive_elements_info(const StepContext& ctx, const StepId& step_id, const StepTexts& texts,
                                    const std::optional<std::string>& storage_key);

// ---- pieces of the command interpreter, open to tests ---------------------------

/// The fixed instructions that open every interpreter prompt (21 lines).
const std::string& interpreter_instructions();

/// The three-part prompt: the instructions, the page description in a json
/// fence, the user's instruction.
std::string interpreter_prompt(const std::string& page_description, const std::string& user_instruction);

/// The value store keys the script generator writes when a step names no
/// storage key; the answer is not kept under them.
bool is_no_save_key(const std::string& key);

}  // namespace korvane::ai
