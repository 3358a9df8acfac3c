/*
 * Works out which Python installation the embedded interpreter starts from, and in which order it
 * searches for modules. A non-empty setting names the home; otherwise the prefix, program and site
 * directories recorded at configure time are used. Either way the same layout code builds the
 * search path, and the result is checked for a standard library before it is returned, so an
 * unusable home is reported as PythonHomeError with a hint.
 */
#include "python/python_home.hpp"

#include "common/env.hpp"

#include <Python.h>

#include <string_view>
#include <system_error>

namespace korvane::python {

// Written at configure time from what the build's interpreter reported about itself.
namespace build {
extern const char* const kSystemPrefix;
extern const char* const kSystemProgram;
extern const char* const kSystemPlatlibdir;
extern const char* const kSystemSiteDirs;  // one per line
}  // namespace build

namespace {

namespace fs = std::filesystem;

// Going through u8string makes the path read the bytes as UTF-8 on every system, not in the
// Windows code page.
fs::path from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The error_code overload does not throw on a file system error; a path that cannot be examined
// counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// For Python 3.12, "" gives "312" as in the zip's name and "." gives "3.12" as in the library
// folder's.
std::string version_text(std::string_view separator) {
  return std::to_string(PY_MAJOR_VERSION) + std::string(separator) + std::to_string(PY_MINOR_VERSION);
}

// Where the layout puts the standard library, for the check and its message.
struct LibraryPlaces {
  fs::path zip;
  fs::path stdlib;
};

LibraryPlaces library_places(const fs::path& home) {
#ifdef _WIN32
  return {home / ("python" + version_text("") + ".zip"), home / "Lib"};
#else
  const fs::path lib = home / from_utf8(build::kSystemPlatlibdir);
  return {lib / ("python" + version_text("") + ".zip"), lib / ("python" + version_text("."))};
#endif
}

}  // namespace

std::string utf8(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The order of search_paths is the import order, with the zipped library first. Optional places
// are added only when they exist, while the standard library directory is listed regardless;
// whether it can serve is left to resolve_home.
PythonHome home_layout(const fs::path& home, bool configured) {
  PythonHome layout;
  layout.home = home;
  layout.configured = configured;
  const auto [zip, stdlib] = library_places(home);
  auto add_present = [&](const fs::path& path) {
    if (present(path)) layout.search_paths.push_back(path);
  };
  add_present(zip);
#ifdef _WIN32
  layout.program = home / "python.exe";
  add_present(home / "DLLs");
  layout.search_paths.push_back(stdlib);
  // Extension modules of the embeddable distribution sit in the home itself.
  layout.search_paths.push_back(home);
  add_present(stdlib / "site-packages");
#else
  layout.program = home / "bin" / "python3";
  layout.search_paths.push_back(stdlib);
  add_present(stdlib / "lib-dynload");
  add_present(stdlib / "site-packages");
#endif
  return layout;
}

PythonHome system_home() {
  PythonHome layout = home_layout(from_utf8(build::kSystemPrefix), false);
  // Replaces the program guessed from the layout with the one recorded for the build's
  // interpreter.
  layout.program = from_utf8(build::kSystemProgram);
  std::string_view rest = build::kSystemSiteDirs;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // On a last line without a newline, end is npos and substr takes all that remains.
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const fs::path dir = from_utf8(line);
    // home_layout may already have added the same site-packages; a repeated directory is skipped
    // so that the earlier position stands.
    bool known = false;
    for (const auto& p : layout.search_paths) known = known || p == dir;
    if (!known && present(dir)) layout.search_paths.push_back(dir);
  }
  return layout;
}

std::string describe(const PythonHome& home) {
  if (home.configured) return "Python home \"" + utf8(home.home) + "\" (" + kPythonHomeVariable + ")";
  return "the system Python home \"" + utf8(home.home) + "\"";
}

PythonHome resolve_home(const std::optional<std::string>& setting) {
  PythonHome home;
  if (setting && !setting->empty()) {
    std::error_code ec;
    fs::path dir = from_utf8(*setting);
    // A relative setting is resolved against the current directory; if that fails, it is used as
    // given.
    if (const fs::path absolute = fs::absolute(dir, ec); !ec) dir = absolute.lexically_normal();
    // The has_relative_path test leaves a bare root such as "/" alone.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "/opt/py/" is "/opt/py"
    home = home_layout(dir, true);
  } else {
    home = system_home();
  }
  const std::string hint = home.configured ? std::string("; point ") + kPythonHomeVariable +
                                                 " at a Python " + version_text(".") +
                                                 " installation, or unset it to use the system one"
                                           : std::string("; set ") + kPythonHomeVariable +
                                                 " to a Python " + version_text(".") + " installation";
  if (!present(home.home)) throw PythonHomeError(describe(home) + " does not exist" + hint);
  if (!is_dir(home.home)) throw PythonHomeError(describe(home) + " is not a directory" + hint);
  const auto [zip, stdlib] = library_places(home.home);
  // The codec package is the first thing the interpreter imports; without it,
  // all it could say is "No module named 'encodings'".
  const fs::path encodings = stdlib / "encodings" / "__init__.py";
  // One of three is enough: the zipped library, the package's source, or a compiled __init__.pyc
  // beside it. The zip is only tested for existence, not opened.
  if (!present(zip) && !present(encodings) && !present(fs::path(encodings).concat("c"))) {
    // Names the outermost thing missing: the library directory itself if it is not there, else the
    // file within it.
    const fs::path& missing = is_dir(stdlib) ? encodings : stdlib;
    throw PythonHomeError(describe(home) + " holds no standard library for Python " + version_text(".") + ": " +
                          utf8(missing) + " is missing" + hint);
  }
  return home;
}

// The variable is read anew on each call, so a corrected setting is seen by a later attempt.
PythonHome resolve_home() { return resolve_home(env::get(kPythonHomeVariable)); }

}  // namespace korvane::python
