#pragma once
// An exclusive lock on a file, held between processes as well as between
// threads of one process (each lock opens the file on its own).

#include <filesystem>

namespace korvane::platform {

/// Waits until this is the only holder of `path`'s lock, creating the file
/// (owner-only) when it is missing. A symbolic link at `path` is refused
/// rather than followed: the lock file lives in a folder others may not
/// change, and must not point outside it. The lock ends with the object, or
/// with the process however it ends. Throws std::system_error when the file
/// cannot be opened or locked.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  void* handle_ = nullptr;  // HANDLE on Windows
  int fd_ = -1;
};

}  // namespace korvane::platform
