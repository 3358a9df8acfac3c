#include "python/interpreter.hpp"
#include "python/python_home.hpp"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace py = pybind11;
namespace kp = korvane::python;

namespace {

// A tester's own Python around the agent: another python3 first on PATH (a
// pyenv shim, an activated virtual environment), PYTHONHOME naming a place
// without a library, and PYTHONPATH with a module that shadows the standard
// library's and breaks whoever imports it.
class ForeignPythonAround : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("korvane-foreign-python-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "json");
    const auto exe = dir_ / "python3";
    std::ofstream(exe) << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "json" / "__init__.py") << "raise ImportError('the json of PYTHONPATH')\n";
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("PYTHONPATH", dir_.c_str(), 1);
    ::setenv("PYTHONHOME", (dir_ / "no-such-home").c_str(), 1);
    ::setenv("PYTHONSTARTUP", (dir_ / "json" / "__init__.py").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static const std::filesystem::path& dir() { return dir_; }

 private:
  static inline std::filesystem::path dir_;
};

const auto* const g_foreign_python = ::testing::AddGlobalTestEnvironment(new ForeignPythonAround);

}  // namespace

class Interpreter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kp::start(); }
};

TEST_F(Interpreter, StartsOnceAndLeavesTheGilFree) {
  kp::start();  // a second start changes nothing
  EXPECT_TRUE(kp::is_started());
  EXPECT_FALSE(PyGILState_Check());
}

// Users' steps import Debian's selenium and pydantic, and may start
// sys.executable: all of it is the system interpreter's, whatever PATH says.
TEST_F(Interpreter, IsTheSystemInterpreterWithItsPackages) {
  py::gil_scoped_acquire gil;
  py::dict ns;
  const auto result = kp::run_script(
      "import sys, selenium.webdriver, pydantic\n"
      "exe = sys.executable\nprefix = sys.prefix\nselenium_at = selenium.__file__\n",
      ns);
  ASSERT_TRUE(result) << result.trace;
  EXPECT_EQ(ns["exe"].cast<std::string>(), "/usr/bin/python3");
  EXPECT_EQ(ns["prefix"].cast<std::string>(), "/usr");
  EXPECT_EQ(ns["selenium_at"].cast<std::string>().rfind("/usr/lib/python3/dist-packages/", 0), 0u);
}

// Nothing of the environment reaches the interpreter: the path is exactly the
// home's, no current directory on it, no bytecode written, text in UTF-8.
TEST_F(Interpreter, IsIsolatedFromTheEnvironmentAndSpeaksUtf8) {
  py::gil_scoped_acquire gil;
  py::dict ns;
  const auto dir = ForeignPythonAround::dir() / "çalışma";
  ns["dir"] = dir.string();
  const auto result = kp::run_script(
      "import sys, os, json\n"
      "path = list(sys.path)\n"
      "json_at = json.__file__\n"
      "os_at = os.__file__\n"
      "flags = (sys.flags.isolated, sys.flags.ignore_environment, sys.flags.no_user_site, sys.flags.utf8_mode)\n"
      "no_bytecode = sys.dont_write_bytecode\n"
      "os.makedirs(dir, exist_ok=True)\n"
      "with open(os.path.join(dir, 'adım.txt'), 'w') as f:\n"
      "    f.write('Türkiye ✓')\n"
      "names = os.listdir(dir)\n"
      "print('printed: Türkiye ✓')\n",
      ns);
  ASSERT_TRUE(result) << result.trace;
  std::vector<std::string> expected;
  for (const auto& p : kp::system_home().search_paths) expected.push_back(p.string());
  EXPECT_EQ(ns["path"].cast<std::vector<std::string>>(), expected);
  EXPECT_EQ(ns["json_at"].cast<std::string>(), "/usr/lib/python3.11/json/__init__.py");
  EXPECT_EQ(ns["os_at"].cast<std::string>(), "/usr/lib/python3.11/os.py");
  EXPECT_EQ(ns["flags"].cast<std::vector<int>>(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_TRUE(ns["no_bytecode"].cast<bool>());
  EXPECT_EQ(ns["names"].cast<std::vector<std::string>>(), std::vector<std::string>{"adım.txt"});
  std::ifstream written(dir / "adım.txt");
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Türkiye ✓");
}

TEST_F(Interpreter, RunsAScriptInItsNamespace) {
  py::gil_scoped_acquire gil;
  py::dict ns;
  ns["base"] = 40;
  const auto result = kp::run_script("import math\nanswer = base + 2\nroot = math.isqrt(answer * answer)\n", ns);
  ASSERT_TRUE(result) << result.trace;
  EXPECT_EQ(ns["answer"].cast<int>(), 42);
  EXPECT_EQ(ns["root"].cast<int>(), 42);
}

// A failed attempt is logged "--- Test Case FAILED on attempt #1. Error: {text} ---";
// an error without a text of its own is named by its class there, as in a
// code step's message, instead of leaving "Error:  ---".
TEST_F(Interpreter, AnErrorThatSaysNothingIsToldByItsClass) {
  const struct {
    const char* code;
    const char* told;
  } rows[] = {
      {"raise SystemExit", "SystemExit"},
      {"import sys\nsys.exit()", "SystemExit"},
      {"raise ValueError('  ')", "ValueError"},
      {"from selenium.common.exceptions import TimeoutException\nraise TimeoutException()", "TimeoutException"},
      {"import sys\nsys.exit(3)", "3"},
      {"raise KeyError('yok')", "'yok'"},
  };
  for (const auto& r : rows) {
    py::gil_scoped_acquire gil;
    py::dict ns;
    const auto result = kp::run_script(r.code, ns);
    ASSERT_FALSE(result.ok) << r.code;
    EXPECT_EQ(kp::telling_error_text(result.message, result.error_type), r.told) << r.code << " / " << result.error_type;
  }
}

TEST_F(Interpreter, ErrorsComeBackWithTextAndTraceNeverEndingTheProcess) {
  struct Case {
    const char* script;
    const char* type;
    const char* error;
    const char* in_trace;
  } cases[] = {
      {"x = 1\ny = missing_name\n", "NameError", "NameError: name 'missing_name' is not defined", "y = missing_name"},
      {"def f():\n    raise ValueError('bad step')\nf()\n", "ValueError", "ValueError: bad step", "line 2, in f"},
      {"raise SystemExit(3)\n", "SystemExit", "SystemExit: 3", "raise SystemExit(3)"},
      {"import json\njson.loads('{')\n", "json.decoder.JSONDecodeError",
       "json.decoder.JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
       "json.loads('{')"},
      {"a = (\n", "SyntaxError", "", "SyntaxError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    py::gil_scoped_acquire gil;
    py::dict ns;
    const auto result = kp::run_script(c.script, ns);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_type, c.type);
    if (*c.error) {
      EXPECT_EQ(result.error, c.error);
      // The message alone is what `except E as e: print(e)` shows.
      EXPECT_EQ(result.error, result.error_type + ": " + result.message);
    }
    EXPECT_EQ(result.trace.rfind("Traceback (most recent call last):", 0), c.type == std::string("SyntaxError") ? std::string::npos : 0u) << result.trace;
    EXPECT_NE(result.trace.find(c.in_trace), std::string::npos) << result.trace;
  }
}

TEST_F(Interpreter, CompileCheck) {
  EXPECT_FALSE(kp::compile_check("x = 1\nprint(x)\n").has_value());
  const auto error = kp::compile_check("x = 1\nif x\n    pass\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_type, "SyntaxError");
  EXPECT_NE(error->error.find("line 2"), std::string::npos) << error->error;
}

// Worker threads each take the GIL and run their own script; blocking calls
// inside scripts (time.sleep releases the GIL) let them overlap.
TEST_F(Interpreter, ThreadsTakeTheGilInTurn) {
  constexpr int kThreads = 6;
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      py::gil_scoped_acquire gil;
      py::dict ns;
      ns["n"] = t;
      const auto r = kp::run_script("import time\ntotal = 0\nfor i in range(200):\n    total += n\n    if i % 50 == 0: time.sleep(0.001)\n", ns);
      results[t] = r.ok ? ns["total"].cast<int>() : -2;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], 200 * t);
}
