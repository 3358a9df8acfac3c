/*
 * Holds an exclusive file lock from construction to destruction, through LockFileEx on Windows and
 * flock elsewhere. The constructor opens or creates the file, then blocks until the lock is
 * granted. When locking fails it closes the file itself before throwing, because the destructor
 * doesn't run for an object whose constructor threw.
 */
#include "platform/file_lock.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace korvane::platform {

#ifdef _WIN32

FileLock::FileLock(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), path.string());
  // Sharing reads and writes lets other holders open the file as well and wait in LockFileEx;
  // otherwise their open would fail.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateFileW " + path.string());
  OVERLAPPED o{};
  // Locks one byte at offset 0, taken from the zeroed OVERLAPPED; the destructor must unlock the
  // same range.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    throw std::system_error(static_cast<int>(error), std::system_category(), "LockFileEx " + path.string());
  }
  handle_ = h;
}

FileLock::~FileLock() {
  OVERLAPPED o{};
  UnlockFileEx(handle_, 0, 1, 0, &o);
  CloseHandle(handle_);
}

#else

FileLock::FileLock(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait, which is then simply resumed.
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "flock " + path.string());
  }
}

FileLock::~FileLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

#endif

}  // namespace korvane::platform
