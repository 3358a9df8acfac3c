#pragma once
// Reading what the model answers, apart from the step runtime: Python's
// strip() and slicing on UTF-8 text, the fence around a JSON reply, and the
// interpreter's choice of one step action. The reply is outside input (a
// model may answer anything), so these are pure functions on text and JSON
// that never do more than throw AnswerRejected.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::ai {

using Json = nlohmann::ordered_json;

/// An answer the interpreter cannot act on; the text says why.
class AnswerRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// `text.strip()[:limit]`, counting characters, not bytes.
std::string strip_and_cut(std::string_view text, std::size_t limit);

/// The reply without a leading "```json" and a trailing "```", trimmed.
std::string strip_reply_fence(std::string reply);

/// The strategy text for a strategy name the model may give ("css" ->
/// "css selector"), compared in lower case; nothing for other names.
std::optional<std::string> ai_locator_strategy(const std::string& name);

/// A value as Python's str() writes it into a message (None, 2.9, text as is).
std::string str_of(const Json& v);
/// Python's truth of a JSON value: null, "", 0, false and empty containers are false.
bool truthy(const Json& v);
/// The member of an object, or null when absent (read in place: no copy).
const Json& member(const Json& object, const char* key);

/// The action the model chose, validated.
struct AiDecision {
  std::string action;
  Json strategy, locator, value;
  /// The WebDriver strategy, for actions that need a locator.
  std::optional<std::string> mapped_strategy;
};

/// Reads the model's parsed answer as one action. `on_action` sees the
/// action once its locator is known to be present, before the strategy name
/// is checked (the step logs it there). Throws AnswerRejected, whose text
/// ends with `error_message`, for an answer that is no object, names no
/// action or "error", lacks a locator an action needs, or gives an unknown
/// strategy.
AiDecision decide_ai_action(const Json& answer, const std::string& error_message,
                            const std::function<void(const AiDecision&)>& on_action = {});

/// Python's int() of the model's "wait" value: a number is cut to its whole
/// part, a text must be the decimal form of a whole number; nothing otherwise.
std::optional<long long> whole_seconds(const Json& value);

/// The longest "wait" a model may ask for, in seconds before scaling: a
/// model that means milliseconds (3000) would otherwise hold the run for
/// most of an hour.
inline constexpr long long kMaxModelWaitSeconds = 300;

}  // namespace korvane::ai
