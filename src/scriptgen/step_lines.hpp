#pragma once
// Internal pieces shared by the suite-mode and single-case writers.

#include "model/records.hpp"
#include "scriptgen/script_writer.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::scriptgen {

/// Concatenates text pieces into one line.
template <class... Parts>
std::string cat(const Parts&... parts) {
  const std::string_view views[] = {std::string_view(parts)...};
  std::size_t size = 0;
  for (const auto v : views) size += v.size();
  std::string out;
  out.reserve(size);
  for (const auto v : views) out += v;
  return out;
}

/// "Test Case:", "Description:" and, when the case has one, the start page
/// line. `ctx` null writes them flush left.
void write_case_header(std::vector<std::string>& lines, const BlockContext* ctx, const model::TestCaseDTO& tc);

/// Orders steps by `stepOrderNumber`, stable, in place.
void sort_steps(std::vector<model::TestStepDTO>& steps);

/// Keys of a step's parameters by kind; empty keys are skipped.
struct KeyChoice {
  const std::string* plain = nullptr;   // does not begin with "$"
  const std::string* dollar = nullptr;  // begins with "$"
  const std::string* any = nullptr;     // either kind
};
enum class Pick { first, last };
KeyChoice choose_keys(const std::vector<model::TestStepParameterDTO>& parameters, Pick pick = Pick::first);

/// Whether the upper-cased key is one of the `By` strategies.
bool is_locator_strategy(std::string_view upper_key);

/// The action's locators in their printed form ("[]" when empty).
std::string printed_locators(const std::vector<model::ActionParameterDTO>& parameters);

/// "None" for an absent value, else its text form.
inline std::string text_form_or_none(const std::optional<Json>& value) {
  return value ? text_form(*value) : std::string("None");
}

/// The javascript step's call; `script` absent writes script=None.
std::string javascript_call(const std::string& step_id, const std::string& name, const std::string& success,
                            const std::string& error, const std::string& params, const std::optional<Json>& script);

/// The AI step's call, or nothing (with the error logged) without an instruction key.
std::optional<std::string> ai_call(logging::Logger& log, const KeyChoice& keys, const std::string& step_id,
                                   const std::string& name, const std::string& success, const std::string& error,
                                   const std::function<std::optional<Json>(const std::string&)>& resolve);

/// Whether the runtime has an element operation of this name, called with
/// the step id, the locator, the step's texts and its locator list.
bool is_element_operation(std::string_view type);

/// What an action type without a runtime operation writes: the warning
/// comment, then a line that stops the run there. Skipping the step instead
/// would let a run that never did it end as completed.
std::vector<std::string> unsupported_type_lines(const std::string& step_id, std::string_view type);

inline bool starts_with_dollar(std::string_view key) { return !key.empty() && key.front() == '$'; }

}  // namespace korvane::scriptgen
