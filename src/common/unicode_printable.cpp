#include "common/python_json.hpp"

namespace korvane::python_json {

// Approximation until the table generated from CPython's own Unicode database
// replaces it: control characters, separators, surrogates and private use are
// not printable.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA1) || cp == 0xAD) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200F)) return false;
  if (cp > 0x10FFFF) return false;
  return true;
}

}  // namespace korvane::python_json
