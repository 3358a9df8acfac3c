// The Python-facing forms checked against the embedded CPython itself.

#include "common/python_json.hpp"
#include "model/forms.hpp"
#include "model/reader.hpp"
#include "python/interpreter.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <random>

namespace py = pybind11;
namespace pj = korvane::python_json;
using namespace korvane::model;

// The interpreter starts once for the whole suite, since the tests compare this library's output
// with what the embedded CPython computes at run time, not with stored expectations.
class PythonForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { korvane::python::start(); }
};

TEST_F(PythonForms, PrintableTableAgreesWithCPythonForEveryCodePoint) {
  py::gil_scoped_acquire gil;
  // CPython answers for the whole range in one call: byte c of the result is 1 or 0 for code point
  // c, so flags can be indexed by code point below.
  const std::string flags =
      py::eval("bytes(1 if chr(c).isprintable() else 0 for c in range(0x110000))").cast<std::string>();
  ASSERT_EQ(flags.size(), 0x110000u);
  int mismatches = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // The counter moves only on a disagreement, because && stops first when both sides agree.
    // Every mismatch is counted, but only the first ten are printed.
    if (pj::is_printable(cp) != (flags[cp] != 0) && ++mismatches <= 10) ADD_FAILURE() << "U+" << std::hex << unsigned(cp);
  }
  EXPECT_EQ(mismatches, 0);
  // One past the last code point has no entry in CPython's table, so it is checked apart from the
  // loop.
  EXPECT_FALSE(pj::is_printable(0x110000));
}

namespace {

std::string utf8(char32_t cp) {
  std::string out;
  // PyUnicode_FromOrdinal returns a new reference; stealing it lets the py::str release it when
  // the function ends.
  py::str s = py::reinterpret_steal<py::str>(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  return s.cast<std::string>();
}

std::vector<std::string> hostile_texts() {
  std::vector<std::string> texts = {
      "", "plain", "it's", "say \"hi\"", "both ' and \"", "back\\slash\\", "\\'", "tab\tnew\nret\r",
      std::string("nul\0byte", 8), "\x1b[31m", "\x7f", "ŞşİıĞğÇçÖöÜü", "日本語", "🚀✅❌🔍", "\xc2\xa0\xc2\xad",
      "\xe2\x80\x8b\xe2\x80\xa8", "//a[@title='x' and @id=\"y\"]", "\xef\xbb\xbf", "\xf3\xa0\x80\x81"};
  // Random texts over code points that stress every escape form.
  std::mt19937 rng(12345);
  // Both bounds of a pool are inclusive. {0x80, 0x2FF} holds 0x280 values, so the remainder below
  // runs from 0 to 0x27F and can reach 0x2FF itself.
  const char32_t pools[][2] = {{0, 0x7F}, {0x80, 0x2FF}, {0x2000, 0x206F}, {0xD7F0, 0xFFFF}, {0xE0000, 0xE01EF},
                               {0x1F300, 0x1F6FF}, {0x10FFF0, 0x10FFFF}};
  for (int n = 0; n < 300; ++n) {
    std::string text;
    for (int k = 0; k < 12; ++k) {
      const auto& pool = pools[rng() % std::size(pools)];
      char32_t cp = pool[0] + rng() % (pool[1] - pool[0] + 1);
      // The pool from 0xD7F0 to 0xFFFF spans the surrogates, which have no UTF-8 form, so they
      // become U+FFFD before the conversion.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      text += utf8(cp);
    }
    texts.push_back(text);
  }
  return texts;
}

}  // namespace

TEST_F(PythonForms, ReprOfTextsMatchesCPython) {
  py::gil_scoped_acquire gil;
  py::object repr = py::module_::import("builtins").attr("repr");
  for (const auto& text : hostile_texts()) {
    const std::string expected = repr(py::str(text)).cast<std::string>();
    EXPECT_EQ(pj::repr_str(text), expected);
  }
}

// The printed list, evaluated by CPython with a constructor that reads its
// keywords back through the record rules, gives the same records.
TEST_F(PythonForms, PrintedParameterListEvaluatesBackToEqualRecords) {
  std::vector<ActionParameterDTO> params;
  std::int64_t n = 0;
  for (const auto& text : hostile_texts()) {
    // Records 0, 3, 6 and so on carry no id, which covers the empty optional. The added quotes and
    // the trailing backslash put the characters that could end a literal early right beside its
    // closing quote.
    params.push_back(ActionParameterDTO{n % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(n), text,
                                        "v" + text + "'\"", text + "\\", -n});
    ++n;
  }
  const std::string printed = print_action_parameters(params);

  py::gil_scoped_acquire gil;
  py::dict ns;
  ns["ActionParameterDTO"] = py::cpp_function(
      [](py::kwargs kwargs) {
        py::object dumps = py::module_::import("json").attr("dumps");
        const auto fields = Json::parse(dumps(kwargs).cast<std::string>());
        // The constructor gives back the record's printed text, so the rebuilt list holds strings
        // and is compared with print_record below.
        return print_record(read_record<ActionParameterDTO>(fields));
      });
  const auto result = korvane::python::run_script("rebuilt = " + printed + "\n", ns);
  ASSERT_TRUE(result) << result.trace;
  py::list rebuilt = ns["rebuilt"];
  ASSERT_EQ(rebuilt.size(), params.size());
  for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(rebuilt[i].cast<std::string>(), print_record(params[i]));
}
