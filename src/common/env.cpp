#include "common/env.hpp"

#include <cstdlib>

namespace korvane::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string get_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::move(fallback);
}

void set(const char* name, const std::string& value, bool overwrite) {
  ::setenv(name, value.c_str(), overwrite ? 1 : 0);
}

void unset(const char* name) { ::unsetenv(name); }

}  // namespace korvane::env
