// The agent's interpreter and the Python around it: started from a standard
// library copied elsewhere and named by KORVANE_PYTHON_HOME, refused at
// start-up when the named home cannot serve, reported (not crashed on) when
// the home's library breaks while starting, and untouched by PYTHONHOME and
// PYTHONPATH in the agent's environment.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/requests.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;

namespace korvane::e2e {
namespace {

const fs::path kStdlib = KORVANE_PYTHON_STDLIB;

// The library's directory inside a home: "lib/python3.11".
fs::path library_in(const fs::path& home) { return home / "lib" / kStdlib.filename(); }

// The system's standard library copied once into a home of its own, without
// the compiled files, so that any bytecode written there later shows.
const fs::path& relocated_home() {
  static testing::TempDir dir("korvane-python-home");
  static const fs::path relocated = [] {
    const fs::path home = dir.path() / "relocated";
    const fs::path target = library_in(home);
    for (auto it = fs::recursive_directory_iterator(kStdlib); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == "__pycache__") {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code ec;
      const fs::path to = target / it->path().lexically_relative(kStdlib);
      if (it->is_directory(ec)) {
        fs::create_directories(to);
      } else if (it->is_regular_file(ec)) {  // follows links; dangling ones are left out
        fs::create_directories(to.parent_path());
        fs::copy_file(it->path(), to);
      }
    }
    return home;
  }();
  return relocated;
}

// A PYTHONPATH entry whose json and encodings break whoever imports them.
const fs::path& poisoned_path() {
  static testing::TempDir dir("korvane-pythonpath");
  static const bool made = [] {
    for (const char* package : {"json", "encodings"}) {
      fs::create_directories(dir.path() / package);
      std::ofstream(dir.path() / package / "__init__.py") << "raise ImportError('" << package << " from PYTHONPATH')\n";
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

std::map<std::string, std::string> foreign_python_env() {
  return {{"PYTHONHOME", (poisoned_path() / "no-such-home").string()},
          {"PYTHONPATH", poisoned_path().string()},
          {"PYTHONSTARTUP", (poisoned_path() / "json" / "__init__.py").string()}};
}

std::string user_name(const std::string& stem) { return "python-home-" + stem + "-" + std::to_string(::getpid()); }

// Python step code that fails, with the reason, unless the interpreter runs
// on `home` and nothing of the environment reached it.
std::string home_check(const fs::path& home, const fs::path& poison) {
  return "import sys, os, json, encodings\n"
         "home = " + std::string("'") + home.string() + "'\n"
         "poison = '" + poison.string() + "'\n"
         "where = {'prefix': sys.prefix, 'os': os.__file__, 'json': json.__file__, 'encodings': encodings.__file__}\n"
         "outside = {k: v for k, v in where.items() if not v.startswith(home)}\n"
         "if outside: raise ValueError('outside the home: %r' % outside)\n"
         "if '' in sys.path or any(p.startswith(poison) for p in sys.path): raise ValueError('path: %r' % sys.path)\n"
         "if not sys.flags.isolated: raise ValueError('not isolated')\n";
}

bool has_pycache(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "__pycache__") return true;
  }
  return false;
}

// With the setting, on a copy of the library; without it, on the system's.
// Both in an environment whose PYTHONHOME and PYTHONPATH would break it.
TEST(PythonHome, StepsRunOnTheChosenHomeWhateverPythonVariablesSay) {
  struct Case {
    const char* name;
    bool relocated;
  } cases[] = {{"relocated", true}, {"system", false}};
  std::int64_t id = 2100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = foreign_python_env();
    fs::path home = "/usr";
    if (c.relocated) {
      home = relocated_home();
      env["KORVANE_PYTHON_HOME"] = home.string();
    }
    AgentSession s(false, env);
    ASSERT_TRUE(s.subscribed()) << s.output();
    const std::string user = user_name(c.name);
    ++id;
    s.push(test_case_request(
        test_case(id, "Home", s.page(), Json::array({python_step(id * 10 + 1, 1, home_check(home, poisoned_path()))})),
        user));
    ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
    EXPECT_EQ(statuses(s.logs_of_scheduler(0)), std::vector<std::string>{"COMPLETED"}) << s.output();
    EXPECT_EQ(s.finish(), 0) << s.output();
  }
  // Nothing was compiled into the copied library.
  EXPECT_FALSE(has_pycache(relocated_home()));
}

TEST(PythonHome, AHomeThatCannotServeStopsTheStartNamingWhatIsMissing) {
  testing::TempDir dir("korvane-bad-python-home");
  const fs::path empty = dir.path() / "empty";
  const fs::path no_codecs = dir.path() / "no-codecs";
  fs::create_directories(empty);
  fs::create_directories(library_in(no_codecs));
  std::ofstream(library_in(no_codecs) / "os.py") << "";
  struct Case {
    fs::path home;
    std::string missing;
  } cases[] = {
      {dir.path() / "nowhere", "\" (KORVANE_PYTHON_HOME) does not exist"},
      {empty, "\" (KORVANE_PYTHON_HOME) holds no standard library for Python " + kStdlib.filename().string().substr(6) +
                  ": " + library_in(empty).string() + " is missing"},
      {no_codecs, "\" (KORVANE_PYTHON_HOME) holds no standard library for Python " +
                      kStdlib.filename().string().substr(6) + ": " +
                      (library_in(no_codecs) / "encodings" / "__init__.py").string() + " is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    const fs::path cwd = dir.path() / "cwd";
    fs::create_directories(cwd);
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", cwd.string()},
                                           {"API_KEY", kApiKey},
                                           {"API_BASE_URL", "http://127.0.0.1:" + std::to_string(testing::closed_port())},
                                           {"KORVANE_PYTHON_HOME", c.home.string()}};
    testing::AgentProcess agent(KORVANE_AGENT_EXE, cwd, env, "");
    EXPECT_EQ(agent.wait(), 1) << agent.out() << agent.err();
    EXPECT_NE(agent.err().find("❌ Python home \"" + c.home.string() + c.missing), std::string::npos) << agent.err();
    EXPECT_EQ(agent.err().find("No module named"), std::string::npos) << agent.err();
    // Refused before the link: nothing was tried.
    EXPECT_EQ((agent.out() + agent.err()).find("Connecting to WebSocket"), std::string::npos) << agent.err();
  }
}

// A library whose codec package breaks while the interpreter starts: every
// run reports why, naming the home, and the agent ends normally.
TEST(PythonHome, ALibraryThatBreaksWhileStartingFailsRunsNotTheAgent) {
  testing::TempDir dir("korvane-broken-python-home");
  const fs::path home = dir.path() / "broken";
  fs::create_directories(library_in(home) / "encodings");
  std::ofstream(library_in(home) / "encodings" / "__init__.py") << "raise ImportError('broken codecs')\n";
  AgentSession s(false, {{"KORVANE_PYTHON_HOME", home.string()}});
  ASSERT_TRUE(s.subscribed()) << s.output();
  const std::string expected = "the Python interpreter could not start from Python home \"" + home.string() +
                               "\" (KORVANE_PYTHON_HOME): ";
  for (std::int64_t scheduler : {2201, 2202}) {
    s.push(suite_request(scheduler, Json::array({suite(scheduler, Json::array({typing_case(scheduler, s.page(), 1)}))}),
                         user_name("broken")));
    ASSERT_TRUE(s.wait_until([&] {
      return s.count_in_output(expected) >= static_cast<std::size_t>(scheduler - 2200);
    })) << s.output();
  }
  EXPECT_TRUE(s.logs_of_scheduler(2201).empty());
  EXPECT_EQ(s.finish(), 0) << s.output();
}

}  // namespace
}  // namespace korvane::e2e
