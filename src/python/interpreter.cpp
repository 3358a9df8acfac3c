#include "python/interpreter.hpp"

#include "python/python_home.hpp"

#include "common/python_json.hpp"

#include <pybind11/embed.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace py = pybind11;

namespace korvane::python {
namespace {

std::mutex g_start_mutex;
std::atomic<bool> g_started{false};
std::string g_start_failure;  // why the one start failed, under g_start_mutex
std::atomic<unsigned long> g_script_counter{0};

// Registers the script's lines under its pseudo file name so that a trace
// shows the failing line's text, and removes them afterwards. Each run gets
// its own name, so concurrent runs never see each other's lines.
class ScriptSource {
 public:
  explicit ScriptSource(std::string_view text)
      : filename_("<script-" + std::to_string(++g_script_counter) + ">"), cache_(py::module_::import("linecache").attr("cache")) {
    py::str source(text.data(), text.size());
    py::list lines = source.attr("splitlines")(true);
    cache_[py::str(filename_)] = py::make_tuple(py::len(source), py::none(), lines, filename_);
  }
  ~ScriptSource() {
    // Runs with the GIL held; a failing removal leaves only a stale cache entry.
    if (PyDict_Check(cache_.ptr())) {
      PyObject* key = PyUnicode_FromString(filename_.c_str());
      if (key) {
        if (PyDict_DelItem(cache_.ptr(), key) < 0) PyErr_Clear();
        Py_DECREF(key);
      } else {
        PyErr_Clear();
      }
    }
  }
  ScriptSource(const ScriptSource&) = delete;
  ScriptSource& operator=(const ScriptSource&) = delete;

  const std::string& filename() const { return filename_; }

 private:
  std::string filename_;
  py::object cache_;
};

std::string qualified_type_name(const py::handle& type) {
  if (!type) return "Exception";
  std::string name = py::str(type.attr("__qualname__"));
  std::string module = py::str(type.attr("__module__"));
  if (module != "builtins" && module != "__main__") name = module + "." + name;
  return name;
}

void check(const PyStatus& status, const char* what) {
  if (PyStatus_Exception(status)) {
    throw std::runtime_error(std::string(what) + (status.err_msg ? std::string(": ") + status.err_msg : std::string()));
  }
}

void set_path(PyConfig& config, wchar_t** field, const std::filesystem::path& path) {
#ifdef _WIN32
  check(PyConfig_SetString(&config, field, path.c_str()), "cannot set a path");
#else
  // Decoded as UTF-8: the pre-configuration switched UTF-8 mode on.
  check(PyConfig_SetBytesString(&config, field, path.c_str()), "cannot set a path");
#endif
}

void append_path(PyWideStringList& list, const std::filesystem::path& path) {
#ifdef _WIN32
  check(PyWideStringList_Append(&list, path.c_str()), "cannot set the search path");
#else
  wchar_t* wide = Py_DecodeLocale(path.c_str(), nullptr);
  if (!wide) throw std::runtime_error("cannot decode the search path entry " + utf8(path));
  const PyStatus status = PyWideStringList_Append(&list, wide);
  PyMem_RawFree(wide);
  check(status, "cannot set the search path");
#endif
}

// Isolated: no PYTHON* variable, no user site directory, no current directory
// on the path; every path spelled out, so the tester's own Python can neither
// help nor break the agent's.
void initialize(const PythonHome& home) {
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  // Text is UTF-8 on every system and in every locale: file names, open()
  // without an encoding, standard streams. The agent never sets a locale, and
  // under the C locale the interpreter would otherwise take ASCII.
  pre.utf8_mode = 1;
  check(Py_PreInitialize(&pre), "cannot pre-initialise Python");

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  try {
    config.install_signal_handlers = 0;  // the agent keeps its own signal handlers
    // The library may be read-only or shared; nothing is written next to it.
    config.write_bytecode = 0;
    // What step code prints reaches the console when it is printed, in order
    // with the agent's own lines, and is not lost when the agent ends.
    config.buffered_stdio = 0;
    set_path(config, &config.home, home.home);
    set_path(config, &config.program_name, home.program);
    for (const auto& path : home.search_paths) append_path(config.module_search_paths, path);
    config.module_search_paths_set = 1;
    // With the path given, the interpreter does not work out its library
    // directory, and the modules it carries frozen inside itself (os, codecs,
    // site...) would have no __file__. They are read from the home instead,
    // like every other module.
    config.use_frozen_modules = 0;
  } catch (...) {
    PyConfig_Clear(&config);
    throw;
  }
  // pybind11 clears the configuration, and leaves sys.path as given.
  py::initialize_interpreter(&config, 0, nullptr, /*add_program_dir_to_path=*/false);
}

}  // namespace

void start() {
  std::lock_guard lock(g_start_mutex);
  if (g_started) return;
  // A failed start may leave the runtime half made: it is never tried again.
  if (!g_start_failure.empty()) throw std::runtime_error(g_start_failure);
  // A home that cannot serve is refused before anything starts, so a later
  // call may try again.
  const PythonHome home = resolve_home();
  try {
    initialize(home);
  } catch (const std::exception& e) {
    g_start_failure = "the Python interpreter could not start from " + describe(home) + ": " + e.what();
    throw std::runtime_error(g_start_failure);
  }
  g_started = true;
  // Hand the GIL back for good; threads take it as they need it.
  PyEval_SaveThread();
}

bool is_started() { return g_started.load(); }

std::string telling_error_text(const std::string& message, std::string_view type_name) {
  const std::string_view said = python_json::py_strip(message);
  if (!said.empty() && said != "Message:" && said != "Message: None") return message;
  const auto dot = type_name.rfind('.');
  return std::string(dot == std::string_view::npos ? type_name : type_name.substr(dot + 1));
}

ScriptResult describe(py::error_already_set& error) {
  ScriptResult result;
  result.ok = false;
  try {
    result.error_type = qualified_type_name(error.type());
    // A compile error has no traceback object; the formatter wants None then.
    const auto or_none = [](const py::object& o) -> py::object { return o ? o : py::none(); };
    py::module_ traceback = py::module_::import("traceback");
    py::list parts = traceback.attr("format_exception")(or_none(error.type()), or_none(error.value()), or_none(error.trace()));
    for (const auto& part : parts) result.trace += py::str(part).cast<std::string>();
    py::list only = traceback.attr("format_exception_only")(or_none(error.type()), or_none(error.value()));
    for (const auto& part : only) result.error += py::str(part).cast<std::string>();
    while (!result.error.empty() && result.error.back() == '\n') result.error.pop_back();
    result.message = error.value() ? py::str(error.value()).cast<std::string>() : result.error;
  } catch (const py::error_already_set& nested) {
    // Formatting itself failed (a broken __str__, say): keep what pybind11 knows.
    result.error = error.what();
    result.message = result.error;
    result.trace = result.error;
  }
  return result;
}

namespace {

ScriptResult not_started() {
  ScriptResult result;
  result.ok = false;
  result.error_type = "RuntimeError";
  result.message = "the Python interpreter has not been started";
  result.error = "RuntimeError: " + result.message;
  result.trace = result.error;
  return result;
}

}  // namespace

ScriptResult run_script(std::string_view text, py::dict& ns) {
  // Without an interpreter there is no GIL to take; fail the run instead of the process.
  if (!is_started()) return not_started();
  py::gil_scoped_acquire gil;
  try {
    ScriptSource source(text);
    try {
      py::object builtins = py::module_::import("builtins");
      py::object code = builtins.attr("compile")(py::str(text.data(), text.size()), source.filename(), "exec");
      if (!ns.contains("__builtins__")) ns["__builtins__"] = builtins;
      builtins.attr("exec")(code, ns);
      return ScriptResult{};
    } catch (py::error_already_set& error) {
      // Described while the script's lines are still registered.
      return describe(error);
    }
  } catch (py::error_already_set& error) {
    return describe(error);
  } catch (const std::exception& error) {
    // pybind11's own failures (one exception replaced by another while it
    // was being raised, say) still end the run as a failed script.
    ScriptResult failed;
    failed.ok = false;
    failed.error_type = "RuntimeError";
    failed.message = error.what();
    failed.error = "RuntimeError: " + failed.message;
    failed.trace = failed.error;
    return failed;
  }
}

std::optional<ScriptResult> compile_check(std::string_view text) {
  if (!is_started()) return not_started();
  py::gil_scoped_acquire gil;
  try {
    py::module_::import("builtins").attr("compile")(py::str(text.data(), text.size()), "<script>", "exec");
    return std::nullopt;
  } catch (py::error_already_set& error) {
    return describe(error);
  }
}

}  // namespace korvane::python
