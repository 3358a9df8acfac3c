#pragma once
// Facts about this process and the system it runs on.

#include <filesystem>
#include <string>

namespace korvane::platform {

/// The running executable's full path; empty when the system will not say.
std::filesystem::path program_location();
/// The running program's name as the system's process list shows it.
std::string process_name();
/// The kernel's name: "Linux", "Darwin", "Windows".
std::string os_name();

}  // namespace korvane::platform
