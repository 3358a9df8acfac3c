#include "common/peer_json.hpp"
#include "common/python_json.hpp"

#include <gtest/gtest.h>

using korvane::python_json::Json;
namespace pj = korvane::python_json;

TEST(PythonJson, DumpsUsesPythonSeparatorsAndKeepsOrder) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::array({true, nullptr, "x"});
  v["m"] = Json::object();
  EXPECT_EQ(pj::dumps(v), R"({"z": 1, "a": [true, null, "x"], "m": {}})");
}

TEST(PythonJson, DumpsEscapesNonAscii) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xc3\xa7", R"("\u00e7")"},                    // ç
      {"\xc4\xb1", R"("\u0131")"},                    // dotless i
      {"\xf0\x9f\x9a\x80", R"("\ud83d\ude80")"},      // rocket, beyond the BMP
      {"a\"b\\c\n\t\x01", R"("a\"b\\c\n\t\u0001")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::dumps(Json(c.in)), c.out) << c.in;
}

TEST(PythonJson, FloatsAsPythonWritesThem) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{1.0, "1.0"},   {0.1, "0.1"},     {1e16, "1e+16"},      {1e-5, "1e-05"},
               {123.456, "123.456"}, {-2.5, "-2.5"}, {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}};
  for (const auto& c : cases) EXPECT_EQ(pj::repr_float(c.in), c.out);
}

TEST(PythonJson, IndentedKeepsNonAscii) {
  Json v = Json::array({Json::object({{"tag", "ş"}})});
  EXPECT_EQ(pj::dumps_indented(v), "[\n  {\n    \"tag\": \"ş\"\n  }\n]");
  EXPECT_EQ(pj::dumps_indented(Json::array()), "[]");
}

TEST(PythonJson, DecodeIgnoringDropsOnlyBrokenBytes) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xff\xfeçay", "çay"},                    // bytes that never start a character
      {"a\xe2\x82" "b", "ab"},                   // a sequence cut short
      {"\xc0\xafx", "x"},                         // an overlong form
      {"\xed\xa0\x80y", "y"},                    // a surrogate
      {"\xef\xbf\xbd kept", "\xef\xbf\xbd kept"},  // a real U+FFFD stays
      {"\xf0\x9f\x98\x80\xf0\x9f", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::decode_utf8_ignore(c.bytes), c.text) << c.text;
}

TEST(PythonJson, ReprLooksLikePython) {
  Json v = Json::object({{"a", nullptr}, {"b", true}, {"c", "it's"}, {"d", Json::array({1, 2.5})}});
  EXPECT_EQ(pj::repr(v), R"({'a': None, 'b': True, 'c': "it's", 'd': [1, 2.5]})");
  EXPECT_EQ(pj::repr_str("both ' and \""), R"('both \' and "')");
  EXPECT_EQ(pj::repr_str("tab\there\x01"), R"('tab\there\x01')");
  EXPECT_EQ(pj::repr_str("çay"), "'çay'");
}

// Input from the network can nest arbitrarily deep; the writers refuse past
// the limit instead of exhausting the stack, and the cheap pre-check sees
// nesting the same way the parser does (brackets in strings do not count).
TEST(PythonJson, StripRemovesWhatPythonCallsWhiteSpace) {
  struct Case {
    const char* text;
    const char* stripped;
  } cases[] = {
      {" \t\n\r\f\v149,90 ", "149,90"},
      {"\xc2\xa0" "149,90\xc2\xa0", "149,90"},          // no-break space
      {"149,90\xe2\x80\xaf", "149,90"},                    // narrow no-break space
      {"\xe2\x80\x89" "149,90\xe2\x80\x8a", "149,90"},  // thin and hair space
      {"\xe3\x80\x80" "TL\xc2\x85", "TL"},                 // ideographic space, next line
      {"\x1c\x1f" "TL", "TL"},                               // separators Python counts as space
      {"\xe2\x80\x8b" "TL", "\xe2\x80\x8b" "TL"},             // zero width space is not white space
      {"\xa0TL", "\xa0TL"},                                   // a stray byte is never white space
      {"ş", "ş"},
      {"\xc2\xa0 \xe2\x80\xaf", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::py_strip(c.text), c.stripped) << c.text;
  EXPECT_EQ(pj::py_lstrip("\xc2\xa0x\xc2\xa0"), "x\xc2\xa0");
  EXPECT_EQ(pj::py_rstrip("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x");
}

TEST(PythonJson, DepthIsLimitedAndMeasuredOutsideStrings) {
  using korvane::python_json::kMaxDepth;
  using korvane::python_json::nested_deeper_than;
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    int limit;
    bool deeper;
  } cases[] = {
      {"{}", 1, false},
      {"{\"a\": [1]}", 1, true},
      {"\"[[[[\"", 1, false},
      {"[\"\\\"[[\"]", 1, false},
      {nested(kMaxDepth), kMaxDepth, false},
      {nested(kMaxDepth + 1), kMaxDepth, true},
      {nested(100'000), kMaxDepth, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nested_deeper_than(c.text, c.limit), c.deeper) << c.text.substr(0, 40);
    EXPECT_EQ(korvane::python_json::value_deeper_than(korvane::python_json::Json::parse(c.text), c.limit), c.deeper)
        << c.text.substr(0, 40);
  }

  const auto at_limit = korvane::python_json::Json::parse(nested(kMaxDepth));
  EXPECT_EQ(korvane::python_json::repr(at_limit).size(), 2u * kMaxDepth);
  const auto too_deep = korvane::python_json::Json::parse(nested(100'000));
  EXPECT_THROW(korvane::python_json::repr(too_deep), std::invalid_argument);
  EXPECT_THROW(korvane::python_json::dumps(too_deep), std::invalid_argument);
  EXPECT_THROW(korvane::python_json::dumps_indented(too_deep), std::invalid_argument);
}

// Every peer's answer goes through one reader: text too deep to copy or
// print, or holding a number no double can hold, is refused as malformed
// text is, with the one exception type the callers already handle.
TEST(PeerJson, TooDeepOrOutOfRangeTextIsRefusedLikeMalformedText) {
  using Json = korvane::python_json::Json;
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    std::string refusal;  // the start of the message after nlohmann's prefix; empty: accepted
  } cases[] = {
      {R"({"data": {"cdnUrl": "x"}})", ""},
      {"\"" + std::string(5000, '[') + "\"", ""},
      {nested(korvane::python_json::kMaxDepth), ""},
      {nested(korvane::python_json::kMaxDepth + 1), "the text nests deeper than 1000 levels"},
      {R"({"data": )" + nested(100'000) + "}", "the text nests deeper than 1000 levels"},
      {R"({"value": 1e999})", "[json.exception.out_of_range.406]"},
      {"{", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(korvane::peer_json::parse_or_discarded<Json>(c.text).is_discarded(), !c.refusal.empty());
    try {
      const Json value = korvane::peer_json::parse<Json>(c.text);
      EXPECT_TRUE(c.refusal.empty());
    } catch (const Json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_FALSE(c.refusal.empty()) << e.what();
    }
  }
}
