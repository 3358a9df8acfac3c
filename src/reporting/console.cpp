/*
 * Joins each line with its line feed first, then writes and flushes it under one process-wide
 * lock.
 */
#include "reporting/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace korvane::reporting {

void print_line(std::string_view line) {
  static std::mutex mutex;
  std::string out(line);
  out += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace korvane::reporting
