#include "python/interpreter.hpp"

#include <pybind11/embed.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace py = pybind11;

namespace korvane::python {
namespace {

std::once_flag g_started_once;
std::atomic<bool> g_started{false};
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

}  // namespace

void start() {
  std::call_once(g_started_once, [] {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.isolated = 0;
    config.use_environment = 1;
    config.install_signal_handlers = 0;  // the agent keeps its own signal handlers
    // The standard library, the site directories and sys.executable come from
    // the system interpreter this agent is built against, never from whichever
    // "python3" comes first on PATH (a pyenv build, a virtual environment),
    // whose library would not match the linked libpython.
    const PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, KORVANE_PYTHON_EXECUTABLE);
    if (PyStatus_Exception(status)) {
      PyConfig_Clear(&config);
      throw std::runtime_error("cannot set up the Python interpreter");
    }
    py::initialize_interpreter(&config);
    g_started = true;
    // Hand the GIL back for good; threads take it as they need it.
    PyEval_SaveThread();
  });
}

bool is_started() { return g_started.load(); }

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
