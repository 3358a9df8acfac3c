// Pieces both writers share: key choice, locator strategies, the case
// header, and the two lines that read the same in both modes.

#include "scriptgen/step_lines.hpp"

#include "model/forms.hpp"

#include <algorithm>
#include <array>

namespace korvane::scriptgen {

// Sorts the non-empty keys into "$" and plain ones and keeps the first or last of each kind. For
// "text", "$out", "note", Pick::last gives plain "note", dollar "$out" and any "note"; keeping the
// first gives "text", "$out" and "text". The pointers refer to the keys inside `parameters`, so
// that vector must outlive the result and not be changed meanwhile.
KeyChoice choose_keys(const std::vector<model::TestStepParameterDTO>& parameters, Pick pick) {
  KeyChoice choice;
  for (const auto& p : parameters) {
    if (p.key.empty()) continue;
    // A reference to the chosen pointer, so the assignment below updates the field in `choice`
    // itself.
    const std::string*& slot = starts_with_dollar(p.key) ? choice.dollar : choice.plain;
    if (pick == Pick::last || !slot) slot = &p.key;
    if (pick == Pick::last || !choice.any) choice.any = &p.key;
  }
  return choice;
}

// Expects upper case. The constructor above writes an accepted key straight after "By.", so this
// list also bounds which attribute names can reach the script there.
bool is_locator_strategy(std::string_view upper_key) {
  static constexpr std::array<std::string_view, 8> kStrategies = {
      "ID", "XPATH", "LINK_TEXT", "PARTIAL_LINK_TEXT", "NAME", "TAG_NAME", "CLASS_NAME", "CSS_SELECTOR"};
  for (const auto s : kStrategies) {
    if (s == upper_key) return true;
  }
  return false;
}

// Expects the lower-case form. These are the same six types that SingleStep::write handles in its
// first two branches.
bool is_element_operation(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kOperations = {"click",       "hover",      "type",
                                                                  "double_click", "right_click", "check"};
  return std::find(kOperations.begin(), kOperations.end(), type) != kOperations.end();
}

// The order is part of the contract: the single-case writer takes element 0 as the comment and
// element 1 as the raise, and places them differently. The raise stops the script when it is
// reached.
std::vector<std::string> unsupported_type_lines(const std::string& step_id, std::string_view type) {
  // The type is escaped, so neither a quote nor a line break in it can turn
  // into code.
  const std::string escaped = escape_double(type);
  return {cat("# WARNING: Unsupported Action Type \"", escaped, "\" Step: ", step_id),
          cat("raise RuntimeError(\"Unsupported action type '", escaped, "' in step ", step_id, "\")")};
}

std::string printed_locators(const std::vector<model::ActionParameterDTO>& parameters) {
  return model::print_action_parameters(parameters);
}

void write_case_header(std::vector<std::string>& lines, const BlockContext* ctx, const model::TestCaseDTO& tc) {
  // A null ctx means no open block, so the header is then written at level 0.
  const BlockContext flat;
  const BlockContext& c = ctx ? *ctx : flat;
  TestWriterHelper::append_line(lines, c, cat("shared_data.append( 'Test Case: ", escape_single(tc.testCaseName), "')"));
  TestWriterHelper::append_line(lines, c,
                                cat("shared_data.append( 'Description: ", escape_single(tc.testCaseDescription), "')"));
  // Without a start page no get_page line is written, and the browser stays where it was.
  if (tc.startPageUrl) {
    TestWriterHelper::append_line(lines, c, cat("seleniumHelper.get_page(", single_quoted(*tc.startPageUrl), ")"));
  }
}

// Stable, in place. Steps are large records, so the order is worked out on
// indexes and each step is moved once, and a list already in order (the
// usual case) is left alone.
void sort_steps(std::vector<model::TestStepDTO>& steps) {
  const auto by_order = [](const model::TestStepDTO& a, const model::TestStepDTO& b) {
    return a.stepOrderNumber < b.stepOrderNumber;
  };
  // Steps with equal numbers count as in order. When the list is out of order, its storage is
  // replaced below, so pointers or references to its steps do not survive this call.
  if (std::is_sorted(steps.begin(), steps.end(), by_order)) return;
  std::vector<std::size_t> order(steps.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The comparison reads the steps through their indexes, so sorting has to finish before any step
  // is moved out. Order numbers 2, 1, 1 give the indexes 1, 2, 0, which keeps the two equal steps
  // in their old sequence.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return steps[a].stepOrderNumber < steps[b].stepOrderNumber; });
  std::vector<model::TestStepDTO> sorted;
  sorted.reserve(steps.size());
  for (const std::size_t i : order) sorted.push_back(std::move(steps[i]));
  steps = std::move(sorted);
}

// name, success and error go between double quotes as they are, so callers must pass them escaped;
// params is inserted as Python source. The script text is raw and gets its quoting here.
std::string javascript_call(const std::string& step_id, const std::string& name, const std::string& success,
                            const std::string& error, const std::string& params, const std::optional<Json>& script) {
  return cat("seleniumHelper.javascript(stepId=\"", step_id, "\", step_name=\"", name, "\", successMessage=\"", success,
             "\", errorMessage=\"", error, "\", actionParams=", params,
             ", script=", script ? triple_quoted(text_form(*script)) : std::string("None"), ")");
}

std::optional<std::string> ai_call(logging::Logger& log, const KeyChoice& keys, const std::string& step_id,
                                   const std::string& name, const std::string& success, const std::string& error,
                                   const std::function<std::optional<Json>(const std::string&)>& resolve) {
  // Without an instruction there is nothing to send, so the caller gets nullopt and `resolve` is
  // not called.
  if (!keys.plain) {
    log.error(cat("Step ", step_id, " (AI - Test): Parameter for user command not found (non-$ key)."));
    return std::nullopt;
  }
  std::string storage;
  if (keys.dollar) {
    storage = *keys.dollar;
  } else {
    log.warning(cat("Step ", step_id, " (AI - Test): Response storage key ($ key) not found. Response will not be saved."));
    // The call still needs a key, so one is built from the step id: step 12 gets
    // "$__ai_no_save_12".
    storage = cat("$__ai_no_save_", step_id);
  }
  // An instruction key that resolves to nothing still produces the call, with
  // user_instruction=None.
  const auto value = resolve(*keys.plain);
  return cat("seleniumHelper.interpret_and_execute_ai_command(stepId=\"", step_id, "\", step_name=\"", name,
             "\", user_instruction=", value ? triple_quoted(text_form(*value)) : std::string("None"),
             ", response_storage_key=", double_quoted(storage), ", successMessage=\"", success,
             "\", errorMessage=\"", error, "\")");
}

}  // namespace korvane::scriptgen
