// Any JSON value through the agent's JSON and repr writers, and any bytes
// through the text writers.
#include "common/python_json.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace {

using korvane::python_json::Json;
namespace pj = korvane::python_json;

// Python writes inf and nan as Infinity and NaN, which no JSON reader takes
// back; only values without them must survive a round trip.
bool all_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!all_finite(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)pj::repr_str(text);
  (void)pj::quote(text);
  const auto clean = pj::decode_utf8_ignore(text);
  // What is left is well-formed UTF-8, so cleaning it again changes nothing.
  if (pj::decode_utf8_ignore(clean) != clean) __builtin_trap();

  const bool too_deep = pj::nested_deeper_than(text);
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  try {
    const auto compact = pj::dumps(value);
    (void)pj::dumps_indented(value);
    (void)pj::repr(value);
    (void)pj::str(value);
    if (all_finite(value)) {
      const Json again = Json::parse(compact, nullptr, false);
      if (again.is_discarded() || again != value) __builtin_trap();
      // Non-ASCII is always escaped.
      for (const unsigned char c : compact) {
        if (c >= 0x80) __builtin_trap();
      }
    }
  } catch (const std::invalid_argument&) {
    // Only values deeper than the writers' limit are refused, and the cheap
    // check on the text must have seen that first.
    if (!too_deep) __builtin_trap();
  }
  return 0;
}
