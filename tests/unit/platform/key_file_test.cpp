#include "platform/key_file.hpp"
#include "platform_fixture.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvane::platform::test {

namespace {

// Wine accepts a file's DACL but does not keep it (it reports one made from
// the Unix mode bits), so the permission half cannot be checked there.
bool acl_is_kept() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
  return true;
#endif
}

}  // namespace

TEST(OwnerOnlyFile, NewAndOlderOpenFilesEndUpOwnerOnly) {
  struct Case {
    const char* label;
    const char* earlier;  // nullptr: no file before
  };
  for (const Case c : {Case{"new file", nullptr}, Case{"older file readable by others", "a longer older key"}}) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const auto path = dir.path() / "apikey.txt";
    if (c.earlier) {
      write_file(path, c.earlier);
      if (acl_is_kept()) ASSERT_FALSE(is_owner_only(path)) << "the fixture should start readable by others";
    }
    OwnerOnlyFile file(path);
    file.write("secret-key");
    file.close();
    if (acl_is_kept()) EXPECT_TRUE(is_owner_only(path));
    EXPECT_EQ(read_file(path), "secret-key");  // truncated, and still readable by its owner
  }
}

TEST(OwnerOnlyFile, AFileThatCannotBeCreatedThrowsTheSystemError) {
  ScratchDir dir;
  try {
    OwnerOnlyFile file(dir.path() / "missing-dir" / "apikey.txt");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code().value(), 0);
  }
}

TEST(OwnerOnlyFile, AMissingFileIsNotOwnerOnly) {
  ScratchDir dir;
  EXPECT_FALSE(is_owner_only(dir.path() / "absent"));
}

}  // namespace korvane::platform::test
