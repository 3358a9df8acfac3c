#pragma once
// Files only their owner may read: mode 0600 on POSIX, a protected DACL
// that grants the current user alone on Windows.

#include <filesystem>
#include <string_view>

namespace korvane::platform {

/// Opens `path` for writing, created or truncated, owner-only (an older file
/// that others could read is tightened too). Every failure throws
/// std::system_error carrying the system's error number.
class OwnerOnlyFile {
 public:
  explicit OwnerOnlyFile(const std::filesystem::path& path);
  ~OwnerOnlyFile();
  OwnerOnlyFile(const OwnerOnlyFile&) = delete;
  OwnerOnlyFile& operator=(const OwnerOnlyFile&) = delete;

  void write(std::string_view data);
  /// Flushes and closes; a failure to close is reported.
  void close();

 private:
  void* handle_ = nullptr;  // HANDLE on Windows
  int fd_ = -1;
};

/// True when nobody but the file's owner has any access to it.
bool is_owner_only(const std::filesystem::path& path);

/// Creates `dir` and whatever parents it lacks, each owner-only from the
/// moment it exists (mode 0700; on Windows a protected DACL for the current
/// user), so nothing written into it is ever visible to others. An existing
/// directory is left exactly as it is. True when `dir` itself was created
/// now. Throws std::system_error when a level cannot be created.
bool create_owner_only_directories(const std::filesystem::path& dir);

}  // namespace korvane::platform
