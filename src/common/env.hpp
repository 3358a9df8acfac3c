#pragma once
#include <optional>
#include <string>

namespace korvane::env {

/// The variable's value, or nothing when it is not defined.
std::optional<std::string> get(const char* name);
/// The variable's value, or `fallback` when it is not defined.
std::string get_or(const char* name, std::string fallback);
void set(const char* name, const std::string& value, bool overwrite = true);
void unset(const char* name);

}  // namespace korvane::env
