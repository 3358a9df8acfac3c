// The files the agent leaves on the tester's disk: which screenshots the
// retention removes, and the rights of the folders and files it creates.

#include "browser/local_files.hpp"

#include "platform/key_file.hpp"
#include "support/chromium_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LocalFilesTest : public ::testing::Test {
 protected:
  korvane::testing::TempDir temp_{"korvane-local-files"};
  const fs::path dir_ = temp_.path();
};

TEST_F(LocalFilesTest, RetentionRemovesOnlyScreenshotsOlderThanItsAge) {
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool directory;
    bool kept;
  } cases[] = {
      {"fresh.png", 0h, false, true},
      {"six-days.png", 6 * 24h + 23h, false, true},
      {"eight-days.png", 8 * 24h, false, false},
      {"a-year.png", 365 * 24h, false, false},
      {"notes.txt", 30 * 24h, false, true},    // not a screenshot of the agent's
      {"old.png", 30 * 24h, true, true},       // a folder, whatever its name
  };
  for (const auto& c : cases) {
    const auto path = dir_ / c.name;
    if (c.directory) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "x";
    }
    fs::last_write_time(path, now - c.age);
  }

  EXPECT_EQ(korvane::browser::remove_screenshots_older_than(dir_, 7 * 24h, now), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), c.kept) << c.name;
  EXPECT_EQ(korvane::browser::remove_screenshots_older_than(dir_ / "missing", 7 * 24h, now), 0u);
}

// What the agent creates is the owner's alone from the first moment; a folder
// that already exists keeps the rights it has.
TEST_F(LocalFilesTest, CreatedFoldersAndFilesAreOwnerOnlyAndExistingFoldersStayAsTheyAre) {
  const auto made = dir_ / "velmora" / "python" / "screenshots";
  korvane::browser::ensure_private_directory(made);
  for (const auto& level : {dir_ / "velmora", dir_ / "velmora" / "python", made}) {
    EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
  }
  korvane::browser::write_private_file(made / "shot.png", "png bytes");
  EXPECT_EQ(fs::status(made / "shot.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  korvane::browser::ensure_private_directory(shared);
  EXPECT_FALSE(korvane::platform::is_owner_only(shared));
  korvane::browser::ensure_private_directory(made);  // again: nothing to do
  EXPECT_TRUE(korvane::platform::is_owner_only(made));
}

}  // namespace
