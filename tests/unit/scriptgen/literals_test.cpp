// Literal forms evaluated by the interpreter, and the text helpers the
// generator relies on for its comparisons.

#include "fixtures.hpp"

namespace korvane::scriptgen::testing {
namespace {

TEST(Literals, EveryKindEvaluatesBackToItsText) {
  // The explicit length 5 keeps the NUL and the x after it, since a plain C string would end at
  // the NUL.
  const std::vector<std::string> texts = {"",         "plain",          "it's \"quoted\"", "back\\slash\\",
                                          "a\nb\rc\r\n", std::string("nul\0x", 5), "\"\"\"triple\"\"\"", "ends in \"",
                                          "Işık ğüşöç İ", "emoji 😀 and 𝄞", "\t\f\v\x1c",  "\xe2\x80\xa8 sep"};
  // Evaluating with an empty dict as globals means each literal must be a complete expression on
  // its own.
  const py::object eval = py::module_::import("builtins").attr("eval");
  for (const auto& text : texts) {
    for (const auto& literal : {single_quoted(text), double_quoted(text), triple_quoted(text), json_string_literal(text)}) {
      EXPECT_EQ(eval(py::str(literal), py::dict()).cast<std::string>(), text) << literal;
    }
  }
}

TEST(Literals, FormsFollowTheEscapingRule) {
  EXPECT_EQ(single_quoted("a'b\"c\\"), "'a\\'b\"c\\\\'");
  EXPECT_EQ(double_quoted("a'b\"c\n\r"), "\"a'b\\\"c\\n\\r\"");
  EXPECT_EQ(triple_quoted("x\"\n"), "\"\"\"x\\\"\n\"\"\"");
  // The emoji becomes one eight-digit escape, not the surrogate pair JSON would use, because
  // Python reads the literal.
  EXPECT_EQ(json_string_literal("Işık 😀"), "\"I\\u015f\\u0131k \\U0001f600\"");
}

TEST(Literals, PythonWhiteSpaceAndIdentifiers) {
  // The string is split after \xa0 because the c of click would otherwise count as another hex
  // digit.
  EXPECT_EQ(py_strip(" \t\xc2\xa0" "click\xe3\x80\x80\n"), "click");
  EXPECT_EQ(py_rstrip("x = 1  \r"), "x = 1");
  EXPECT_EQ(py_lstrip("\x1c  else:"), "else:");
  EXPECT_EQ(py_strip("ş"), "ş");  // a letter sharing a lead byte with no space
  for (const char* ok : {"click", "_x", "double_click", "A1"}) EXPECT_TRUE(is_plain_identifier(ok)) << ok;
  // The check is ASCII only, so the dotless ı fails although Python accepts it in names, and a
  // trailing line break fails too.
  for (const char* bad : {"", "1a", "double click", "a.b", "a(", "ı", "x\n"}) EXPECT_FALSE(is_plain_identifier(bad)) << bad;
}

TEST(Literals, TextFormsAndBareValues) {
  EXPECT_EQ(text_form(Json(true)), "True");
  EXPECT_EQ(text_form(Json(2.5)), "2.5");
  EXPECT_EQ(text_form(Json(nullptr)), "None");
  EXPECT_EQ(bare_value(Json("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(bare_value(Json(7)), "7");
  // Objects take Python's dict form with single quotes, not JSON's.
  EXPECT_EQ(bare_value(Json{{"k", "v"}}), "{'k': 'v'}");
}

}  // namespace
}  // namespace korvane::scriptgen::testing
