#pragma once
// The version a program file carries in itself.

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::platform {

/// Windows: the file's version resource ("120.0.2210.91"); nothing when it
/// has none. Other systems keep no such record: always nothing.
std::optional<std::string> file_version(const std::filesystem::path& file);

}  // namespace korvane::platform
