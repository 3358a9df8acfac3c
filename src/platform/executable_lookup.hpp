#pragma once
// Finding programs the way the system's shell would.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

/// A regular file that this process may run (on Windows: any regular file
/// whose extension is one of PATHEXT's).
bool is_executable_file(const std::filesystem::path& path);

/// The first executable called `name` in the directories of `search_path`
/// (default: the PATH variable), empty entries skipped; empty when none. A
/// name with a directory part is checked as it stands. On Windows the list
/// is ';'-separated and a name without an extension is tried with each of
/// PATHEXT's (default ".COM;.EXE;.BAT;.CMD").
std::filesystem::path find_executable(std::string_view name,
                                      const std::optional<std::string>& search_path = {});

}  // namespace korvane::platform
