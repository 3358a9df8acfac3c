// A request MESSAGE body on its way to records: the depth check, the JSON
// parse, the log line's repr, and the record reader for both kinds of
// request (a suite list, a single test case).
#include "common/python_json.hpp"
#include "model/reader.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace {

using korvane::python_json::Json;
namespace model = korvane::model;

template <class Read>
void read_quietly(Read&& read) {
  try {
    read();
  } catch (const model::ValidationError& e) {
    // Every refusal names at least one violation.
    if (e.violations().empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The text reader stands on its own: any text, however deep, is either
  // read or refused with violations.
  read_quietly([&] { (void)model::read_suite_list(body); });

  if (korvane::python_json::nested_deeper_than(body)) return 0;
  const Json message = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return 0;
  (void)korvane::python_json::repr(message);

  // The fields of both requests, and the whole message as either, so the
  // reader sees every shape the parser can make.
  if (message.is_object()) {
    if (const auto suites = message.find("testSuites"); suites != message.end()) {
      read_quietly([&] { (void)model::read_suite_list(*suites); });
    }
    if (const auto test_case = message.find("testCase"); test_case != message.end()) {
      read_quietly([&] { (void)model::read_test_case(*test_case); });
    }
  }
  read_quietly([&] { (void)model::read_suite_list(message); });
  read_quietly([&] { (void)model::read_test_case(message); });
  return 0;
}
