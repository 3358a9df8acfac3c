// Which Python home the interpreter starts from, and what a home that cannot
// serve says: checked on small directory trees, without starting anything.

#include "python/python_home.hpp"

#include <Python.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace kp = korvane::python;

namespace {

// Taken from the Python headers the test is compiled with, so the expected paths follow that
// version: 3.11 gives "3.11" here and "python311.zip" below.
const std::string kVersion = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
const std::string kZipName = "python" + std::to_string(PY_MAJOR_VERSION) + std::to_string(PY_MINOR_VERSION) + ".zip";

// Gives each test an empty directory tree of its own. The process id in the name keeps test
// programs running at the same time apart, and the tree is removed both before and after a test,
// so leftovers of an aborted run cannot change which files a home holds.
class PythonHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvane-python-home-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates the files (relative to a fresh home) and returns the home.
  fs::path home_with(const std::string& name, const std::vector<std::string>& files) {
    const fs::path home = root_ / name;
    fs::create_directories(home);
    for (const auto& file : files) {
      const fs::path path = home / file;
      // A trailing slash asks for an empty directory; any other name becomes an empty file, with
      // its parent directories made first because ofstream does not create them.
      if (file.back() == '/') {
        fs::create_directories(path);
      } else {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "";
      }
    }
    return home;
  }

  fs::path root_;
};

// An empty result means the home was accepted, so a case that expects a message then fails on the
// comparison. Exceptions of other types pass through to the test.
std::string error_of(const std::optional<std::string>& setting) {
  try {
    kp::resolve_home(setting);
  } catch (const kp::PythonHomeError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(PythonHomeTest, HomesThatCannotServeSayWhichAndWhatIsMissing) {
  const fs::path stdlib = "lib/python" + kVersion;
  const fs::path empty = home_with("empty", {});
  // The library directory exists here but holds only os.py, so the message must name
  // encodings/__init__.py and not the directory, as it does for the empty home.
  const fs::path no_codecs = home_with("no-codecs", {(stdlib / "os.py").string()});
  const fs::path file = root_ / "a-file";
  std::ofstream(file) << "not a directory";
  // The same ending closes all four messages, whichever check refused the home.
  const std::string hint = "; point KORVANE_PYTHON_HOME at a Python " + kVersion +
                           " installation, or unset it to use the system one";
  struct Case {
    fs::path home;
    std::string expected;
  } cases[] = {
      {root_ / "nowhere", "Python home \"" + (root_ / "nowhere").string() + "\" (KORVANE_PYTHON_HOME) does not exist" + hint},
      {file, "Python home \"" + file.string() + "\" (KORVANE_PYTHON_HOME) is not a directory" + hint},
      {empty, "Python home \"" + empty.string() + "\" (KORVANE_PYTHON_HOME) holds no standard library for Python " +
                  kVersion + ": " + (empty / stdlib).string() + " is missing" + hint},
      {no_codecs, "Python home \"" + no_codecs.string() + "\" (KORVANE_PYTHON_HOME) holds no standard library for Python " +
                      kVersion + ": " + (no_codecs / stdlib / "encodings" / "__init__.py").string() + " is missing" + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    EXPECT_EQ(error_of(c.home.string()), c.expected);
  }
}

TEST_F(PythonHomeTest, ConfiguredHomeGivesItsOwnLayoutOnly) {
  const std::string stdlib = "lib/python" + kVersion;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    // The order matters: the zip comes before the library directory, then lib-dynload and
    // site-packages. The last two are expected only where the case creates them, as "plain"
    // against "full" shows.
    std::vector<std::string> search_paths;  // relative to the home
  } cases[] = {
      {"plain", {stdlib + "/encodings/__init__.py"}, {stdlib}},
      {"sourceless", {stdlib + "/encodings/__init__.pyc"}, {stdlib}},
      {"full",
       {stdlib + "/encodings/__init__.py", stdlib + "/lib-dynload/", stdlib + "/site-packages/", "lib/" + kZipName},
       {"lib/" + kZipName, stdlib, stdlib + "/lib-dynload", stdlib + "/site-packages"}},
      // A zipped library is taken as it is: the directory may be missing.
      {"zipped", {"lib/" + kZipName}, {"lib/" + kZipName, stdlib}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_with(c.name, c.files);
    const kp::PythonHome resolved = kp::resolve_home(home.string());
    EXPECT_TRUE(resolved.configured);
    EXPECT_EQ(resolved.home, home);
    // No case creates bin/python3, so the program path is derived from the home without needing
    // the file to exist.
    EXPECT_EQ(resolved.program, home / "bin" / "python3");
    std::vector<fs::path> expected;
    for (const auto& p : c.search_paths) expected.push_back(home / p);
    // Comparing whole vectors also rules out extra entries, so no system directory may slip in
    // behind a configured home.
    EXPECT_EQ(resolved.search_paths, expected);
    EXPECT_EQ(kp::describe(resolved), "Python home \"" + home.string() + "\" (KORVANE_PYTHON_HOME)");
  }
}

TEST_F(PythonHomeTest, RelativeHomeIsTakenFromTheWorkingDirectory) {
  const fs::path home = home_with("relative", {"lib/python" + kVersion + "/encodings/__init__.py"});
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is moved only around the call and
  // put back before the expectations.
  fs::current_path(root_);
  const kp::PythonHome resolved = kp::resolve_home(std::string("./relative/"));
  fs::current_path(before);
  // Paths compare by their elements, not by the file they reach, so this holds only if the leading
  // "./" and the trailing slash are gone from the result.
  EXPECT_EQ(resolved.home, home);
  EXPECT_EQ(resolved.search_paths.front(), home / ("lib/python" + kVersion));
}

// Unset or empty: the system interpreter the build found, with its site
// directories (where Debian keeps selenium) after its library.
TEST_F(PythonHomeTest, WithoutASettingTheSystemHomeServes) {
  // An empty setting must behave exactly like an absent one, and not as a relative path to the
  // working directory.
  for (const auto& setting : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const kp::PythonHome resolved = kp::resolve_home(setting);
    EXPECT_FALSE(resolved.configured);
    EXPECT_EQ(resolved.home, "/usr");
    EXPECT_EQ(resolved.program, "/usr/bin/python3");
    EXPECT_EQ(kp::describe(resolved), "the system Python home \"/usr\"");
    std::vector<fs::path> expected{"/usr/lib/python" + kVersion, "/usr/lib/python" + kVersion + "/lib-dynload"};
    // These directories depend on the machine, so each is expected only where it exists; the
    // order, local before system, is fixed.
    for (const char* site : {"/usr/local/lib/python3.11/dist-packages", "/usr/lib/python3/dist-packages"}) {
      if (fs::exists(site)) expected.emplace_back(site);
    }
    EXPECT_EQ(resolved.search_paths, expected);
  }
}
