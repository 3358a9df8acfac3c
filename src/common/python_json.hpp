#pragma once
// The agent's JSON text, written the way the backend and broker consumers
// expect it: ", " and ": " separators, members in insertion order, every
// non-ASCII character as a \uXXXX escape (surrogate pairs beyond the BMP).

#include <nlohmann/json.hpp>

#include <string>

namespace korvane::python_json {

using Json = nlohmann::ordered_json;

/// The deepest nesting the writers accept; deeper values make them throw
/// std::invalid_argument instead of exhausting the stack. Python's own
/// writers stop near the same depth.
inline constexpr int kMaxDepth = 1000;

/// Whether the JSON text nests arrays and objects deeper than `limit`
/// (brackets inside strings do not count). Cheap enough to run on every
/// message before it is parsed.
bool nested_deeper_than(std::string_view json_text, int limit = kMaxDepth);

/// The same for a value already parsed (walked without recursion), for text
/// that was parsed before anyone looked at its depth.
bool value_deeper_than(const Json& value, int limit = kMaxDepth);

/// Compact form: {"a": 1, "b": [1, 2]} with non-ASCII escaped.
std::string dumps(const Json& value);

/// Indented form that keeps non-ASCII characters as they are
/// (used for the page description handed to the model).
std::string dumps_indented(const Json& value, int indent = 2);

/// A JSON value as Python would show it in a log line:
/// None, True/False, 'single-quoted' strings, {'k': v}, [a, b].
std::string repr(const Json& value);

/// A value as Python's str() shows it in a message: a text as it is,
/// anything else as repr() (None, True, 42, 1.5, [1, 2], {'a': 1}).
std::string str(const Json& value);

/// A text as a JSON string literal, non-ASCII escaped ("\"a\\u00e7\"").
std::string quote(std::string_view text);

/// A text as Python's repr() of a str shows it (quote choice, escapes,
/// non-printable characters as \x, \u or \U).
std::string repr_str(std::string_view text);

/// A float as Python's repr() writes it (1.0, 0.1, 1e+16, 1e-05, inf, nan).
std::string repr_float(double value);

/// Bytes as Python's bytes.decode("utf-8", "ignore") gives them: every byte
/// that is not part of a well-formed UTF-8 sequence is dropped.
std::string decode_utf8_ignore(std::string_view bytes);

/// Python's str.strip(), lstrip() and rstrip(): surrounding white space
/// removed, the Unicode spaces (no-break, thin, ideographic, ...) included.
/// Bytes that are not UTF-8 are never white space.
std::string_view py_strip(std::string_view text);
std::string_view py_lstrip(std::string_view text);
std::string_view py_rstrip(std::string_view text);

/// Whether CPython's str.isprintable() holds for this code point.
bool is_printable(char32_t code_point);

}  // namespace korvane::python_json
