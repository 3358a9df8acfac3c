#pragma once
// Where the embedded interpreter takes its standard library from.
//
// The interpreter is started with everything spelled out (its home, its
// program name and every entry of its search path), so it never goes looking
// on its own: not in PYTHONHOME or PYTHONPATH, not in the tester's own site
// directory, not beside whichever python comes first on PATH. The home is
// KORVANE_PYTHON_HOME when that is set, else the system interpreter the agent
// was built against.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::python {

/// The environment variable naming a Python installation to start from.
inline constexpr const char* kPythonHomeVariable = "KORVANE_PYTHON_HOME";

/// A Python home that cannot serve: the text names the home and what is missing.
class PythonHomeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Everything the interpreter is started with.
struct PythonHome {
  std::filesystem::path home;                       // sys.prefix
  std::filesystem::path program;                    // sys.executable
  std::vector<std::filesystem::path> search_paths;  // sys.path, in this order
  bool configured = false;                          // named by KORVANE_PYTHON_HOME
};

/// The installation rooted at `home`, laid out as this system lays out a
/// Python of the version the agent is linked with: the standard library
/// always, the zipped library, extension modules and site-packages where
/// present. Nothing is checked.
PythonHome home_layout(const std::filesystem::path& home, bool configured);

/// The system interpreter the agent was built against, with the site
/// directories it reported (Debian's dist-packages among them).
PythonHome system_home();

/// The home named by `setting` (a value of KORVANE_PYTHON_HOME, UTF-8; a
/// relative one is taken from the working directory), or the system home
/// when it is unset or empty. Throws PythonHomeError when the home is missing,
/// is no directory, or holds no standard library for this Python version.
PythonHome resolve_home(const std::optional<std::string>& setting);

/// resolve_home() with the current value of KORVANE_PYTHON_HOME.
PythonHome resolve_home();

/// "Python home \"/opt/py\" (KORVANE_PYTHON_HOME)" or "the system Python home \"/usr\"".
std::string describe(const PythonHome& home);

/// The path as UTF-8 text, on every system.
std::string utf8(const std::filesystem::path& path);

}  // namespace korvane::python
