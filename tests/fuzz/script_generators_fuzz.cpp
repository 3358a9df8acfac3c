// Any records the reader accepts, through the script generators: suite mode
// (one script per suite and one per case), single-case mode and the
// standalone script. Every script that comes out must compile.
#include "model/reader.hpp"
#include "scriptgen/script_writer.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvane::python_json::Json;
namespace model = korvane::model;
namespace scriptgen = korvane::scriptgen;

void must_compile(const std::vector<std::string>& lines) {
  std::string script;
  for (const auto& line : lines) {
    script += line;
    script += '\n';
  }
  PyObject* code = Py_CompileString(script.c_str(), "<script>", Py_file_input);
  if (code == nullptr) {
    PyErr_Print();
    std::fprintf(stderr, "--- script that does not compile ---\n%s\n", script.c_str());
    __builtin_trap();
  }
  Py_DECREF(code);
}

// A global parameter resolves to a text made from its own key.
std::optional<Json> echo_global(std::int64_t, const std::string& key) {
  return Json{{"data", {{"value", "G:" + key}}}};
}

// A "python" step of a single-case script is the author's own code, written
// as code; whether it compiles is up to the author.
bool has_author_code(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower.find("python") != std::string::npos;
}

template <class Generate>
void generate(Generate&& run) {
  try {
    run();
  } catch (const scriptgen::ScriptGenerationError&) {
    // Records the generators refuse with a clear error are fine.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Py_InitializeEx(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (korvane::python_json::nested_deeper_than(text)) return 0;
  const Json input = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (input.is_discarded()) return 0;

  const scriptgen::TestWriterHelper helper(echo_global, [](const std::string&) {});
  try {
    auto suites = model::read_suite_list(input);
    for (auto& suite : suites) {
      generate([&] { must_compile(helper.generate_selenium_script(1, suite, "run-'\"\\")); });
      for (auto& test_case : suite.caseList) {
        generate([&] { must_compile(helper.generate_selenium_script_testcase(1, suite, test_case, "run")); });
      }
    }
    generate([&] { must_compile(scriptgen::get_python_script(1, 2, suites, "https://start.invalid/'\"")); });
  } catch (const model::ValidationError&) {
  }
  try {
    auto test_case = model::read_test_case(input);
    generate([&] {
      const auto lines = helper.test_generate_selenium_script(test_case);
      if (!has_author_code(text)) must_compile(lines);
    });
  } catch (const model::ValidationError&) {
  }
  return 0;
}
