#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace korvane::dotenv {

/// Parses KEY=VALUE lines: blank lines and '#' comments skipped, an optional
/// "export " prefix, values in single or double quotes (double quotes honour
/// \n, \t, \" and \\), unquoted values lose a trailing " #comment" and
/// surrounding blanks. Later duplicates win, as in the file.
std::map<std::string, std::string> parse(const std::string& text);

/// Loads the file into the process environment without replacing any variable
/// that is already defined. Returns true when the file exists and defines at
/// least one variable (whether or not it was already set).
bool load(const std::filesystem::path& file);

}  // namespace korvane::dotenv
