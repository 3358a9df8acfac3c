/*
 * Creates files and directories that admit the current user alone, and checks whether an existing
 * path has that property. On Windows the rights are a protected DACL built from the SID in the
 * process token; on POSIX they are mode bits. OwnerOnlyFile settles the rights in its constructor,
 * before write can put a byte in the file; close reports late errors, and the destructor releases
 * silently whatever close did not. create_owner_only_directories serves both systems and leaves
 * the making of each level to the platform's make_owner_only_directory.
 */
#include "platform/key_file.hpp"

#include "platform/user_sid.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace korvane::platform {

#ifdef _WIN32

namespace {

// Reads the thread's last error, so call it straight after the failing call: cleanup in between
// could replace the code.
[[noreturn]] void fail_last(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// A DACL with one entry: full access for `sid`.
std::vector<unsigned char> owner_only_acl(std::vector<unsigned char>& sid) {
  // ACCESS_ALLOWED_ACE already holds the SID's first four bytes in SidStart, so the sum is
  // slightly generous: a 28-byte SID gives 8 + 12 + 28 = 48 where 44 would do.
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid.data());
  std::vector<unsigned char> acl(size);
  auto* p = reinterpret_cast<PACL>(acl.data());
  if (!InitializeAcl(p, size, ACL_REVISION) || !AddAccessAllowedAce(p, ACL_REVISION, FILE_ALL_ACCESS, sid.data()))
    fail_last("InitializeAcl");
  return acl;
}

}  // namespace

namespace detail {

std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail_last("OpenProcessToken");
  DWORD size = 0;
  // This first call is expected to fail; it only reports the buffer size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) fail_last("GetTokenInformation");
  // The SID lies inside buf, which dies with this function, hence the copy into a vector of its
  // own.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<unsigned char> out(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

}  // namespace detail

namespace {

using detail::current_user_sid;

// Security attributes that grant the current user alone, for a file or
// directory being created; they point into this object.
struct OwnerOnlySecurity {
  // Declared before acl on purpose: members are initialized in declaration order, and acl is built
  // from sid.
  std::vector<unsigned char> sid = current_user_sid();
  std::vector<unsigned char> acl = owner_only_acl(sid);
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};

  OwnerOnlySecurity() {
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // The descriptor keeps a pointer to the ACL, not a copy, so acl must neither be resized nor go
    // away while sd is in use.
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
    // Protected means that inheritable entries of the parent directory are not merged in; they
    // could grant others access.
    SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  // A copy's sa and sd would still point into the original object.
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
};

// Creates one directory owner-only; false when something already exists there.
bool make_owner_only_directory(const std::filesystem::path& dir) {
  OwnerOnlySecurity security;
  if (CreateDirectoryW(dir.c_str(), &security.sa)) return true;
  // What exists may also be a plain file; create_owner_only_directories tells the two apart.
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
  fail_last("CreateDirectoryW");
}

}  // namespace

OwnerOnlyFile::OwnerOnlyFile(const std::filesystem::path& path) {
  OwnerOnlySecurity security;
  // The descriptor applies to a new file only; an older one is rewritten below.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, &security.sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_last("CreateFileW");
  handle_ = h;
  // Uses the WRITE_DAC right requested at opening. The error comes back as the return value, so rc
  // is thrown rather than the last error.
  const DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, reinterpret_cast<PACL>(security.acl.data()), nullptr);
  if (rc != ERROR_SUCCESS) {
    // The destructor does not run when a constructor throws, so the handle has to be closed here.
    CloseHandle(h);
    handle_ = nullptr;
    throw std::system_error(static_cast<int>(rc), std::system_category(), "SetSecurityInfo");
  }
}

OwnerOnlyFile::~OwnerOnlyFile() {
  if (handle_) CloseHandle(handle_);
}

void OwnerOnlyFile::write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length. Capped at 1 GiB, 2.5 GiB of data goes out in three calls;
    // uncapped, exactly 4 GiB would be cast to 0.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle_, data.data(), chunk, &n, nullptr)) fail_last("WriteFile");
    data.remove_prefix(n);
  }
}

void OwnerOnlyFile::close() {
  if (!handle_) return;
  HANDLE h = handle_;
  // Cleared before anything can throw, so neither a second close nor the destructor closes the
  // handle again.
  handle_ = nullptr;
  const BOOL flushed = FlushFileBuffers(h);
  // Saved now because CloseHandle may overwrite it; the handle is closed even when the flush
  // failed.
  const DWORD flush_error = flushed ? 0 : GetLastError();
  if (!CloseHandle(h)) fail_last("CloseHandle");
  if (!flushed) throw std::system_error(static_cast<int>(flush_error), std::system_category(), "FlushFileBuffers");
}

bool is_owner_only(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return false;
  // dacl points into this block, so it must stay allocated until the loop is done.
  const std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
  if (!dacl) return false;  // a missing DACL grants everyone everything
  auto me = current_user_sid();
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // A deny entry only takes access away, whoever it names.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Other entry types can be laid out differently, so their SID is not looked for and the answer
    // is no.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The access mask plays no part: even a read-only entry for another account, SYSTEM included,
    // fails the check.
    if (!EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me.data())) return false;
  }
  return true;
}

#else

namespace {

[[noreturn]] void fail_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

OwnerOnlyFile::OwnerOnlyFile(const std::filesystem::path& path) {
  // The mode counts only when open creates the file; an existing one keeps its bits until the
  // fchmod below.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) fail_errno("open");
  // An older file may have been readable by others: tighten it as well.
  ::fchmod(fd_, 0600);
}

OwnerOnlyFile::~OwnerOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OwnerOnlyFile::write(std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      fail_errno("write");
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void OwnerOnlyFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Forgotten even if close fails: the number may soon belong to another file, which a second
  // close would hit.
  fd_ = -1;
  if (::close(fd) != 0) fail_errno("close");
}

bool is_owner_only(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // 077 covers all group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and fails.
  return (st.st_mode & 077) == 0;
}

namespace {

bool make_owner_only_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  fail_errno("mkdir");
}

}  // namespace

#endif

bool create_owner_only_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  const auto parent = dir.parent_path();
  // Parents come first. With only a present, a/b/c recurses up to a, which returns at once, then
  // makes a/b and a/b/c. The recursion also ends at an empty parent (a relative name) or at a
  // root, which is its own parent.
  if (!parent.empty() && parent != dir) create_owner_only_directories(parent);
  if (make_owner_only_directory(dir)) return true;
  // Made by someone else in the meantime: fine when it is a directory.
  if (!std::filesystem::is_directory(dir, ec)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), dir.string());
  }
  return false;
}

}  // namespace korvane::platform
