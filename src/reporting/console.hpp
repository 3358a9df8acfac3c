#pragma once
// The reporting components' printed lines (the send results of the broker,
// the REST diagnostics) go to standard output, one whole line per write.

#include <string_view>

namespace korvane::reporting {

/// Writes `line` and a line feed to standard output and flushes; lines of
/// different threads never interleave.
void print_line(std::string_view line);

}  // namespace korvane::reporting
