/*
 * Decides whether anyone besides the current user could alter a path, and whether the process runs
 * with elevated rights. The Windows check looks at the owner first and then walks the DACL, while
 * POSIX needs only the owner and two mode bits. In both, a failed query makes the answer false, so
 * callers get no exception for a path that cannot be examined.
 */
#include "platform/ownership.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>

#include <memory>
#include <system_error>
#include <vector>

#include "platform/user_sid.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane::platform {

#ifdef _WIN32

namespace {

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The user, or a principal that may change anything on this machine anyway.
bool trusted(PSID sid, const std::vector<unsigned char>& me) {
  // EqualSid takes a non-const pointer but only reads, hence the const_cast.
  return EqualSid(sid, const_cast<unsigned char*>(me.data())) || is_well_known(sid, WinLocalSystemSid) ||
         is_well_known(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

bool only_user_may_change(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  // owner and dacl both point into this block, so it is held until the function returns.
  const std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
  std::vector<unsigned char> me;
  try {
    me = detail::current_user_sid();
  } catch (const std::system_error&) {
    return false;
  }
  // The owner counts apart from the entries, because an owner can normally rewrite the DACL
  // whatever it says.
  if (!owner || !trusted(owner, me)) return false;
  if (!dacl) return false;  // a missing DACL grants everyone everything
  // Rights that alter the content, remove it or change who may do so. Read rights are absent, so
  // an entry that lets everyone read still passes.
  constexpr ACCESS_MASK changes = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to children only
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & changes) && !trusted(reinterpret_cast<PSID>(&allowed->SidStart), me)) return false;
  }
  return true;
}

bool process_is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // Kept in a variable so that the token is closed before the result is judged; a failed query
  // counts as not elevated.
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

#else

bool only_user_may_change(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a link itself. Linux reports links with mode 0777, so the write bits below
  // reject them.
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Mode 0644 passes; 0664 has the group write bit 020 set and fails.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool process_is_elevated() { return ::geteuid() == 0; }

#endif

}  // namespace korvane::platform
