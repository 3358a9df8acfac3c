#include "common/python_json.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace korvane::python_json {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Inclusive ranges of the code points for which str.isprintable() holds in
// the embedded interpreter, generated at build time from its Unicode database.
constexpr Range kPrintable[] = {
#include "unicode_printable_ranges.inc"
};

}  // namespace

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The first range whose end is not below cp holds it, if any does.
  const auto* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), static_cast<std::uint32_t>(cp),
                                    [](const Range& r, std::uint32_t v) { return r.last < v; });
  return it != std::end(kPrintable) && it->first <= cp;
}

}  // namespace korvane::python_json
