#pragma once
// Who may change a path, and whether this process holds the system's
// highest rights.

#include <filesystem>

namespace korvane::platform {

/// True when `path` belongs to the user this process runs as and nobody else
/// may change it: on POSIX, owned by the effective user and writable by
/// neither group nor others; on Windows, owned by the user (or by SYSTEM or
/// the Administrators, who may change anything anyway) with no entry that
/// lets anyone else write, delete or re-permission it. A symbolic link (or
/// any reparse point) is judged as itself and never passes: what it points
/// to can be swapped. A path that cannot be examined does not pass.
bool only_user_may_change(const std::filesystem::path& path);

/// True when the process runs as root (effective user 0) on POSIX, or with
/// an elevated token on Windows.
bool process_is_elevated();

}  // namespace korvane::platform
