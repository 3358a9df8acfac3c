/*
 * Exercises file locking, the check that nobody else may change a path, and the elevation query,
 * using real files, permissions, threads and child processes. Cases the machine cannot set up,
 * such as symbolic links without the right to create them, are skipped rather than failed. Some
 * checks need root: giving a file to another user, and starting a child that has dropped its
 * rights. The files live in scratch directories, so the tests do not depend on each other.
 */
#include "platform/file_lock.hpp"
#include "platform/key_file.hpp"
#include "platform/ownership.hpp"
#include "platform_fixture.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane::platform::test {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Lets everyone write to `path`, beside what its DACL already grants.
void grant_everyone_write(const fs::path& path) {
  // old_dacl will point into the block returned as sd, so it is not freed by itself, and sd must
  // live until the entries are merged.
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A failed ASSERT_ returns from this helper only; the calling test carries on.
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &old_dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = GENERIC_WRITE;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  entry.Trustee.ptstrName = const_cast<wchar_t*>(L"EVERYONE");
  PACL dacl = nullptr;
  // Builds a new list from the old entries plus this one; the result is a separate allocation that
  // LocalFree releases.
  ASSERT_EQ(SetEntriesInAclW(1, &entry, old_dacl, &dacl), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(dacl);
  LocalFree(sd);
}
#endif

}  // namespace

TEST(FileLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
  ScratchDir dir;
  const auto path = dir.path() / ".1.2.3.lock";
  // Atomic because the second thread writes it while this one reads it.
  std::atomic<bool> second_holds{false};
  // Declared outside the block so that it can be joined after first is destroyed. Joining inside
  // would deadlock: the thread waits for the lock that this scope still holds.
  std::thread second;
  {
    FileLock first(path);
    second = std::thread([&] {
      FileLock lock(path);
      second_holds = true;
    });
    // A lock that does not exclude shows here, however the threads are scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // EXPECT_ and not ASSERT_: returning here would destroy a thread that is still joinable, which
    // ends the process.
    EXPECT_FALSE(second_holds) << "the second holder got the lock while the first held it";
  }
  second.join();
  EXPECT_TRUE(second_holds);
  if (acl_is_kept()) {
    EXPECT_TRUE(is_owner_only(path)) << "the lock file is created owner-only";
  }
  FileLock again(path);  // released by both: free to take once more
}

TEST(FileLock, APathThatCannotBeLockedThrowsTheSystemError) {
  ScratchDir dir;
  // The parent folder does not exist, and the lock is expected to throw rather than create it.
  std::vector<std::pair<const char*, fs::path>> cases{{"missing folder", dir.path() / "absent" / "x.lock"}};
  std::error_code ec;
  write_file(dir.path() / "elsewhere", "");
  // The error_code overload does not throw when links cannot be created; the case is then left
  // out. The target is an ordinary existing file, so it is the link itself that must be refused.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link.lock", ec);
  if (!ec) cases.emplace_back("symbolic link", dir.path() / "link.lock");
  for (const auto& [label, path] : cases) {
    SCOPED_TRACE(label);
    EXPECT_THROW(FileLock lock(path), std::system_error);
  }
}

TEST(OnlyUserMayChange, OwnPlacesPassAndPlacesOthersMayChangeDoNot) {
  ScratchDir dir;
  struct Case {
    const char* label;
    std::function<fs::path()> make;  // an empty path skips the case here
    bool passes;
  };
  const auto file = [&](const char* name) {
    write_file(dir.path() / name, "x");
    return dir.path() / name;
  };
  // The make functions run one at a time in the loop below, so a row's files appear just before
  // its check.
  const std::vector<Case> cases{
      {"a folder this process made", [&] { return dir.path(); }, true},
      {"a file this process wrote", [&] { return file("own"); }, true},
      {"an owner-only folder", [&] {
         create_owner_only_directories(dir.path() / "private");
         return dir.path() / "private";
       }, true},
      {"a missing path", [&] { return dir.path() / "absent"; }, false},
      {"a symbolic link to an own file", [&] {
         std::error_code ec;
         fs::create_symlink(file("target"), dir.path() / "link", ec);
         return ec ? fs::path() : dir.path() / "link";
       }, false},
#ifdef _WIN32
      {"a file everyone may write", [&]() -> fs::path {
         // Where ACLs are not kept the grant would leave no trace, so the row is skipped.
         if (!acl_is_kept()) return {};
         const auto p = file("shared");
         grant_everyone_write(p);
         return p;
       }, false},
#else
      {"a group-writable file", [&] {
         // Mode 0664 leaves the owner as it is and adds group write, which alone must be enough
         // for a refusal.
         const auto p = file("group");
         ::chmod(p.c_str(), 0664);
         return p;
       }, false},
      {"a folder others may write", [&] {
         // The mode is set by chmod afterwards because the umask would normally strip write bits
         // from a newly created folder.
         fs::create_directories(dir.path() / "open");
         ::chmod((dir.path() / "open").c_str(), 0777);
         return dir.path() / "open";
       }, false},
      {"a file of another user", [&]() -> fs::path {
         // Giving a file away generally takes root. The mode then becomes 0644, so group and
         // others cannot write and the foreign owner is the one reason left to refuse.
         if (::geteuid() != 0) return {};
         const auto p = file("theirs");
         if (::chown(p.c_str(), 65534, 65534) != 0) return {};
         ::chmod(p.c_str(), 0644);
         return p;
       }, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = c.make();
    if (path.empty()) continue;
    EXPECT_EQ(only_user_may_change(path), c.passes) << path;
  }
}

TEST(ProcessIsElevated, AChildKeepsTheAnswerAndLosesItWithItsRights) {
  const auto run = run_captured({test_child().string(), "elevated"}, std::chrono::seconds(30));
  // The child runs with the same rights, so its one-character answer must match this process.
  EXPECT_EQ(run.out, process_is_elevated() ? "1" : "0");
#ifndef _WIN32
  // Only root can go on to switch to another user, and as root the answer must be yes.
  if (::geteuid() != 0) return;
  EXPECT_TRUE(process_is_elevated());
  // A copy in a folder everyone may enter: the build may sit below one that
  // nobody else can (a checkout in /root).
  ScratchDir dir;
  // Mode 0711 lets other users pass through the folder to a known name without listing it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  const auto child = dir.path() / test_child().filename();
  fs::copy_file(test_child(), child);
  // The dropped user is neither the owner nor, normally, in the file's group, so the bits for
  // others are what let it read and run the copy.
  fs::permissions(child, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  // Changes the real and effective user and group ids and clears the supplementary groups, then
  // runs the copy in that state, so no root identity is left.
  const auto dropped = run_captured({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     child.string(), "elevated"},
                                    std::chrono::seconds(30));
  // A failure prints the child's error output, which helps tell a launch problem from a wrong
  // answer.
  EXPECT_EQ(dropped.exit_code, 0) << dropped.err;
  EXPECT_EQ(dropped.out, "0");
#endif
}

}  // namespace korvane::platform::test
