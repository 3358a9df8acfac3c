#pragma once
// Per-user directories. Nothing here creates them.

#include <filesystem>

namespace korvane::platform {

/// Where re-creatable files go: $XDG_CACHE_HOME, else ~/.cache (Linux);
/// ~/Library/Caches (macOS); %LOCALAPPDATA% (Windows). The temporary
/// directory when none of them is known.
std::filesystem::path user_cache_dir();
/// Where the user's own files of an application go: $XDG_DATA_HOME, else
/// ~/.local/share (Linux); ~/Library/Application Support (macOS);
/// %LOCALAPPDATA% (Windows). The temporary directory when none is known.
std::filesystem::path user_data_dir();

}  // namespace korvane::platform
