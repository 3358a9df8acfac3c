#pragma once
// JSON text from a peer: the backend's REST answers, the CDN, the model
// service, the WebDriver server, the preferences inside a request.
// nlohmann's parser copes with any depth, but copying, comparing and printing
// a value recurse once per level, and a few thousand levels (some kilobytes
// of brackets) exhaust a thread's stack. Text nesting deeper than
// python_json::kMaxDepth is therefore refused before it is parsed, as
// malformed text is; so is a number no double can hold, which nlohmann
// reports as another kind of error than a syntax error.

#include "common/python_json.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace korvane::peer_json {

/// The parsed value; malformed, too deep or out-of-range text throws the
/// value type's parse_error, so one handler covers every unreadable answer.
template <class J = python_json::Json>
J parse(std::string_view text) {
  if (python_json::nested_deeper_than(text)) {
    throw J::parse_error::create(
        101, 0, "the text nests deeper than " + std::to_string(python_json::kMaxDepth) + " levels", nullptr);
  }
  try {
    return J::parse(text);
  } catch (const typename J::out_of_range& e) {
    throw J::parse_error::create(101, 0, e.what(), nullptr);
  }
}

/// The parsed value, or a discarded one for text parse() refuses.
template <class J = python_json::Json>
J parse_or_discarded(std::string_view text) {
  if (python_json::nested_deeper_than(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace korvane::peer_json
