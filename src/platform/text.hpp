#pragma once
// UTF-8 <-> UTF-16 for the Windows wide-character calls. Invalid input is
// replaced (U+FFFD) rather than refused: names come from the system itself.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

/// A path from UTF-8 text (std::filesystem would read a narrow string in the
/// ANSI code page on Windows).
std::filesystem::path path_from_utf8(std::string_view utf8);
/// A path's UTF-8 text.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace korvane::platform
