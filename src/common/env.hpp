#pragma once
#include <optional>
#include <string>

namespace korvane::env {

/// The variable's value, or nothing when it is not defined.
std::optional<std::string> get(const char* name);
/// The variable's value, or `fallback` when it is not defined.
std::string get_or(const char* name, std::string fallback);
/// A number setting read at the call: the variable as a finite number of at
/// least 0, or `fallback` when it is unset or empty. Any other value falls
/// back too, with one warning per variable naming it.
double number_or(const char* name, double fallback);
void set(const char* name, const std::string& value, bool overwrite = true);
void unset(const char* name);

}  // namespace korvane::env
