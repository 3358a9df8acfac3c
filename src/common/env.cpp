#include "common/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace korvane::env {
namespace {

// Reads and writes of our own code are ordered by this lock. Writes belong to
// start-up (and to tests while they are single-threaded): libraries such as
// libcurl read the environment without it, so nothing writes once runs start.
std::shared_mutex& lock() {
  static std::shared_mutex m;
  return m;
}

}  // namespace

std::optional<std::string> get(const char* name) {
  std::shared_lock guard(lock());
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string get_or(const char* name, std::string fallback) {
  auto v = get(name);
  return v ? std::move(*v) : std::move(fallback);
}

void set(const char* name, const std::string& value, bool overwrite) {
  std::unique_lock guard(lock());
  ::setenv(name, value.c_str(), overwrite ? 1 : 0);
}

void unset(const char* name) {
  std::unique_lock guard(lock());
  ::unsetenv(name);
}

}  // namespace korvane::env
