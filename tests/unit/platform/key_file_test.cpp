/*
 * Checks that a key file ends up readable by its owner alone with exactly the new content, and
 * that failed creation and absent files are reported, each test working in its own scratch
 * directory.
 */
#include "platform/key_file.hpp"
#include "platform_fixture.hpp"

#include <system_error>

namespace korvane::platform::test {

TEST(OwnerOnlyFile, NewAndOlderOpenFilesEndUpOwnerOnly) {
  struct Case {
    const char* label;
    const char* earlier;  // nullptr: no file before
  };
  // The older text has 18 characters and the new key 10, so without truncation the last 8, "lder
  // key", would still follow the key.
  for (const Case c : {Case{"new file", nullptr}, Case{"older file readable by others", "a longer older key"}}) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const auto path = dir.path() / "apikey.txt";
    if (c.earlier) {
      write_file(path, c.earlier);
      // Without this precondition the later owner-only check could pass even if OwnerOnlyFile
      // changed no permissions.
      if (acl_is_kept()) {
        ASSERT_FALSE(is_owner_only(path)) << "the fixture should start readable by others";
      }
    }
    OwnerOnlyFile file(path);
    file.write("secret-key");
    file.close();
    if (acl_is_kept()) {
      EXPECT_TRUE(is_owner_only(path));
    }
    EXPECT_EQ(read_file(path), "secret-key");  // truncated, and still readable by its owner
  }
}

TEST(OwnerOnlyFile, AFileThatCannotBeCreatedThrowsTheSystemError) {
  ScratchDir dir;
  try {
    // Nothing creates missing-dir, so the constructor itself has to throw.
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
