/*
 * Builds small directory trees and checks which file find_executable picks from a search list,
 * from PATH, or from a name that already has a directory. Most of it is table-driven: each row
 * describes the files to create, the list to search and the expected hit, and the loop turns that
 * into a fresh scratch directory and one lookup. Windows and the other systems have separate rows
 * because there the extension, and here the permission bits, decide what is runnable. PATH and
 * PATHEXT are process-wide, so they are restored right after the lookup, before the result is
 * compared.
 */
#include "platform/environment.hpp"
#include "platform/executable_lookup.hpp"
#include "platform_fixture.hpp"

#include <cctype>
#include <vector>

namespace korvane::platform::test {
namespace fs = std::filesystem;

namespace {

struct LookupCase {
  const char* label;
  std::vector<const char*> executables;  // relative to the scratch directory
  std::vector<const char*> plain_files;  // present but not runnable
  std::vector<const char*> directories;
  std::vector<const char*> path;         // entries; "" stays an empty entry
  const char* name;
  const char* expected;                  // relative; "" = not found
  // Null leaves the inherited PATHEXT in place.
  const char* pathext = nullptr;         // Windows only
};

void make_executable(const fs::path& p) {
  write_file(p, "#!/bin/sh\n");
#ifndef _WIN32
  // This gives mode 0744. The owner's execute bit is what sets these files apart from the plain
  // ones.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
#endif
}

// Windows rows without a PATHEXT of their own rely on the inherited one listing .EXE and .CMD. In
// "the earlier directory wins", a holds tool.cmd and b holds tool.exe; a/tool.cmd is expected, so
// directory order outranks extension order.
std::vector<LookupCase> lookup_cases() {
  return {
#ifdef _WIN32
      {"extension-less name found through PATHEXT", {"a/tool.exe"}, {}, {}, {"a"}, "tool", "a/tool.exe"},
      {"PATHEXT order decides within one directory", {"a/tool.cmd", "a/tool.exe"}, {}, {}, {"a"}, "tool", "a/tool.exe",
       ".EXE;.CMD"},
      {"the earlier directory wins", {"a/tool.cmd", "b/tool.exe"}, {}, {}, {"a", "b"}, "tool", "a/tool.cmd"},
      {"a name with an extension is taken as it is", {"a/tool.exe", "b/tool.cmd"}, {}, {}, {"a", "b"}, "tool.cmd",
       "b/tool.cmd"},
      {"an extension outside PATHEXT is not runnable", {}, {"a/tool.txt"}, {}, {"a"}, "tool.txt", ""},
      {"PATHEXT is case-insensitive", {"a/tool.EXE"}, {}, {}, {"a"}, "tool", "a/tool.EXE", ".exe"},
      {"directories are skipped", {"b/tool.exe"}, {}, {"a/tool.exe"}, {"a", "b"}, "tool", "b/tool.exe"},
      {"empty entries are skipped", {"b/tool.exe"}, {}, {}, {"", "b", ""}, "tool", "b/tool.exe"},
      {"missing everywhere", {}, {}, {}, {"a", "b"}, "tool", ""},
#else
      {"the earlier directory wins", {"a/tool", "b/tool"}, {}, {}, {"a", "b"}, "tool", "a/tool"},
      {"a file without the executable bit is skipped", {"b/tool"}, {"a/tool"}, {}, {"a", "b"}, "tool", "b/tool"},
      {"directories are skipped", {"b/tool"}, {}, {"a/tool"}, {"a", "b"}, "tool", "b/tool"},
      {"empty entries are skipped, not the current directory", {"b/tool"}, {}, {}, {"", "b", ""}, "tool", "b/tool"},
      {"missing everywhere", {}, {}, {}, {"a", "b"}, "tool", ""},
      {"a missing directory is passed over", {"b/tool"}, {}, {}, {"nowhere", "b"}, "tool", "b/tool"},
      {"no extension is added", {"a/tool.exe"}, {}, {}, {"a"}, "tool", ""},
#endif
  };
}

// Windows names are case-insensitive, and PATHEXT's spelling is what the
// lookup appends.
std::string comparable(const fs::path& p) {
  // The tables use '/', which make_preferred turns into '\' on Windows; it changes the path in
  // place, hence the copy.
  std::string s = fs::path(p).make_preferred().string();
#ifdef _WIN32
  // tolower is undefined for negative values other than EOF, and a plain char may be negative for
  // non-ASCII bytes.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
#endif
  return s;
}

}  // namespace

TEST(ExecutableLookup, FindsProgramsTheWayTheShellDoes) {
  for (const auto& c : lookup_cases()) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    for (const auto* e : c.executables) make_executable(dir.path() / e);
    for (const auto* f : c.plain_files) write_file(dir.path() / f, "data");
    for (const auto* d : c.directories) fs::create_directories(dir.path() / d);
    std::string list;
    for (std::size_t i = 0; i < c.path.size(); ++i) {
      // The separator goes before each entry but the first, and an empty entry adds nothing else.
      // With ':' as the separator, {"", "b", ""} becomes ":<scratch>/b:", with an empty entry at
      // both ends.
      if (i) list += path_list_separator();
      if (*c.path[i]) list += (dir.path() / c.path[i]).string();
    }
    const auto old_pathext = get_env("PATHEXT");
    if (c.pathext) set_env("PATHEXT", c.pathext);
    const fs::path found = find_executable(c.name, list);
    if (c.pathext) {
      if (old_pathext) set_env("PATHEXT", *old_pathext);
      else unset_env("PATHEXT");
    }
    // An empty expected string stands for no hit, which the lookup reports as an empty path.
    if (*c.expected) {
      EXPECT_EQ(comparable(found), comparable(dir.path() / c.expected));
    } else {
      EXPECT_TRUE(found.empty()) << found;
    }
  }
}

TEST(ExecutableLookup, ReadsThePathVariableWhenNoListIsGiven) {
  ScratchDir dir;
  const char* name =
#ifdef _WIN32
      "only-here.exe";
#else
      "only-here";
#endif
  // On Windows the file ends in .exe but is looked up without it, so PATHEXT is used here too.
  make_executable(dir.path() / name);
  const auto old = get_env("PATH");
  // PATH is replaced, not extended, so a program of the same name elsewhere on the machine cannot
  // be found instead.
  set_env("PATH", dir.path().string());
  const fs::path found = find_executable("only-here");
  set_env("PATH", old.value_or(""));
  EXPECT_EQ(comparable(found), comparable(dir.path() / name));
}

TEST(ExecutableLookup, ANameWithADirectoryIsCheckedAsItStands) {
  ScratchDir dir;
  const fs::path tool = test_child();
  // The list is given but empty, so this hit can come only from the name itself, and it must come
  // back unchanged.
  EXPECT_EQ(find_executable(tool.string(), std::string()), tool);
  // Here the list names an existing directory, yet a missing file must still give an empty path.
  EXPECT_TRUE(find_executable((dir.path() / "absent").string(), (dir.path()).string()).empty());
}

}  // namespace korvane::platform::test
