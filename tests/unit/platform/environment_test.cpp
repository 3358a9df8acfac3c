/*
 * Checks that UTF-8 text survives the trip through the environment, wide strings and paths, and
 * that the per-user directories and program facts match the system the tests run on. Environment
 * variables belong to the whole process, so the tests that set them also put them back or remove
 * them before they end. One test hands a value to a child process and compares what the child
 * prints.
 */
#include "platform/console.hpp"
#include "platform/directories.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform_fixture.hpp"

#include <algorithm>
#include <chrono>

namespace korvane::platform::test {

namespace {

struct EnvCase {
  const char* label;
  const char* name;
  const char* value;
};

// The equals sign case needs environment() to split an entry at its first '=':
// "KORVANE_PLATFORM_EQ=a=b=c" has to give the value "a=b=c".
const EnvCase kEnvCases[] = {
    {"plain ASCII", "KORVANE_PLATFORM_ASCII", "value with spaces"},
    {"Turkish letters in the value", "KORVANE_PLATFORM_TR", "İstanbul Çağrı ĞÜŞÖ ığüşöç"},
    {"emoji in the value", "KORVANE_PLATFORM_EMOJI", "🖥️ Agent ✅"},
    {"non-ASCII name", "KORVANE_PLATFORM_ŞİFRE", "değer"},
    {"empty value", "KORVANE_PLATFORM_EMPTY", ""},
    {"an equals sign in the value", "KORVANE_PLATFORM_EQ", "a=b=c"},
};

}  // namespace

TEST(Environment, RoundTripsUtf8NamesAndValues) {
  for (const auto& c : kEnvCases) {
    SCOPED_TRACE(c.label);
    set_env(c.name, c.value);
    // For the empty value this expects an optional holding "", not nullopt: a variable set to
    // nothing still counts as set.
    EXPECT_EQ(get_env(c.name), std::optional<std::string>(c.value));
    const auto all = environment();
    EXPECT_NE(std::find(all.begin(), all.end(), std::pair<std::string, std::string>(c.name, c.value)), all.end());

    // The variable already exists here, so without overwrite the old value must stay.
    set_env(c.name, "ignored", /*overwrite=*/false);
    EXPECT_EQ(get_env(c.name), std::optional<std::string>(c.value));

    unset_env(c.name);
    EXPECT_EQ(get_env(c.name), std::nullopt);
  }
}

TEST(Environment, AChildReadsTheSameUtf8Value) {
  const std::string value = "İstanbul 🖥️ çğüş";
  set_env("KORVANE_PLATFORM_CHILD", value);
  // The child inherits the environment as it is at launch, so the variable is set before this call
  // and removed after it.
  const auto run = run_captured({test_child().string(), "env", "KORVANE_PLATFORM_CHILD"}, std::chrono::seconds(30));
  unset_env("KORVANE_PLATFORM_CHILD");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, value);
}

TEST(Text, Utf8AndWideTextRoundTrip) {
  // 🖥 and 🍎 lie beyond U+FFFF, so where wchar_t has 16 bits they take a surrogate pair in the wide
  // form.
  for (const std::string s : {"", "ascii", "İstanbul ığüşöç", "🖥️ ✅ 🍎"}) {
    EXPECT_EQ(narrow(widen(s)), s);
    EXPECT_EQ(path_to_utf8(path_from_utf8(s)), s);
  }
}

TEST(Directories, FollowTheUsersSettings) {
  ScratchDir dir;
  // The test does not create this folder; it compares path names, with non-ASCII letters to
  // exercise the conversion.
  const std::string base = path_to_utf8(dir.path() / "ünïcode");
  struct Case {
    const char* variable;
    std::string value;
    std::filesystem::path cache;
    std::filesystem::path data;
  };
#if defined(_WIN32)
  const Case cases[] = {{"LOCALAPPDATA", base, path_from_utf8(base), path_from_utf8(base)}};
  const char* const touched[] = {"LOCALAPPDATA"};
#elif defined(__APPLE__)
  const Case cases[] = {{"HOME", base, path_from_utf8(base) / "Library" / "Caches",
                         path_from_utf8(base) / "Library" / "Application Support"}};
  const char* const touched[] = {"HOME"};
#else
  // Order matters: variables are not cleared between rows, so the second row still has HOME from
  // the first. Its cache moves to base/c while its data stays in base/.local/share.
  const Case cases[] = {
      {"HOME", base, path_from_utf8(base) / ".cache", path_from_utf8(base) / ".local" / "share"},
      {"XDG_CACHE_HOME", base + "/c", path_from_utf8(base + "/c"), path_from_utf8(base) / ".local" / "share"},
  };
  // XDG_DATA_HOME is set by no row, but an inherited value could move the data directory away from
  // the expected one.
  const char* const touched[] = {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"};
#endif
  std::vector<std::optional<std::string>> saved;
  // Saved in the order of touched, since the restore loop pairs the two by index; nullopt marks a
  // variable that was not set.
  for (const char* v : touched) saved.push_back(get_env(v));
  for (const char* v : touched) unset_env(v);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    set_env(c.variable, c.value);
    EXPECT_EQ(user_cache_dir(), c.cache);
    EXPECT_EQ(user_data_dir(), c.data);
  }
  // EXPECT_ failures do not leave the test, so the restore is reached even after a mismatch above.
  for (std::size_t i = 0; i < std::size(touched); ++i) {
    if (saved[i]) set_env(touched[i], *saved[i]);
    else unset_env(touched[i]);
  }
}

TEST(Program, KnowsItsOwnLocationAndSystem) {
  const auto exe = program_location();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(std::filesystem::exists(exe));
  // A substring match allows for a suffix such as ".exe". Renaming the test binary means changing
  // this text too.
  EXPECT_NE(exe.filename().string().find("platform_unit_tests"), std::string::npos) << exe;
#if defined(_WIN32)
  EXPECT_EQ(os_name(), "Windows");
#elif defined(__APPLE__)
  EXPECT_EQ(os_name(), "Darwin");
#else
  EXPECT_EQ(os_name(), "Linux");
#endif
  use_utf8_console();  // harmless to call anywhere, any number of times
}

}  // namespace korvane::platform::test
