#pragma once
// How text from test definitions becomes part of a generated step script.
//
// Every value is written inside a Python string literal that evaluates back
// to exactly that text, whatever it holds (quotes of both kinds, backslashes,
// line breaks, NUL, emoji). Names that are written as code (a runtime method
// name, a locator strategy) are checked to be plain identifiers first.

#include "common/python_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::scriptgen {

using Json = python_json::Json;

/// Body of a '...' literal: backslash, single quote, LF, CR and NUL escaped.
std::string escape_single(std::string_view text);
/// Body of a "..." literal: backslash, double quote, LF, CR and NUL escaped.
std::string escape_double(std::string_view text);
/// Body of a """...""" literal: backslash, double quote, CR and NUL escaped;
/// line feeds stay as they are.
std::string escape_triple(std::string_view text);

/// Whole literals: 'text', "text", """text""".
std::string single_quoted(std::string_view text);
std::string double_quoted(std::string_view text);
std::string triple_quoted(std::string_view text);

/// The text as a JSON string (\uXXXX for non-ASCII). Characters beyond the
/// BMP are written as \UXXXXXXXX instead of a surrogate pair, so that the
/// literal still evaluates to the same text in Python.
std::string json_string_literal(std::string_view text);

/// A value as Python's str() would show it: texts as they are, integers in
/// decimal, floats as Python writes them, True/False, None.
std::string text_form(const Json& value);

/// A value written bare as a Python expression: None, True/False, numbers;
/// texts as escaped double-quoted literals; lists and objects as their repr.
std::string bare_value(const Json& value);

/// Letters, digits and underscore (ASCII), not starting with a digit.
bool is_plain_identifier(std::string_view text);

using python_json::py_lstrip;
using python_json::py_rstrip;
using python_json::py_strip;

/// ASCII case mapping (what the comparisons with the fixed names need).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

/// Decimal text of an optional integer, "None" when absent.
std::string int_or_none(const std::optional<std::int64_t>& value);

}  // namespace korvane::scriptgen
