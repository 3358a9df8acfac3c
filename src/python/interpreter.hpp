#pragma once
// The one embedded CPython of the process.
//
// start() runs on the main thread before any other thread exists; it
// initialises the interpreter and then releases the GIL for good, so the main
// thread holds no Python state afterwards. Every thread that touches Python
// objects (building a namespace, running a script) takes the GIL with
// pybind11::gil_scoped_acquire; run_script and compile_check take it
// themselves, so they may be called from any thread, with or without it.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::python {

/// Starts the interpreter (idempotent) and releases the GIL on the calling
/// thread. Call it from the main thread before starting worker threads.
/// The interpreter is isolated and starts from the home resolve_home() gives
/// (python_home.hpp). Throws PythonHomeError when that home cannot serve
/// (nothing is started; a later call checks again), and std::runtime_error
/// naming the home when the interpreter itself fails to start (every later
/// call throws the same: a failed start is never retried).
void start();

/// Whether start() has run.
bool is_started();

struct ScriptResult {
  bool ok = true;
  std::string error_type;  // "NameError", "seleniumHelper.NoSuchElementException", ...
  std::string error;       // "NameError: name 'x' is not defined" (the last line of the trace)
  std::string message;     // "name 'x' is not defined": str() of the error, as `except E as e` shows it
  std::string trace;       // the full "Traceback (most recent call last): ..." text

  explicit operator bool() const { return ok; }
};

/// What a message says of an error: its own text, or the last part of its
/// class name when the text says nothing (empty or blank, or only selenium's
/// "Message:" with nothing, or "None", after it): `raise SystemExit` and a
/// WebDriverWait that timed out are then "SystemExit" and "TimeoutException".
std::string telling_error_text(const std::string& message, std::string_view type_name);

/// Runs `text` as a module-level script with `ns` as its globals and locals.
/// A Python error (SystemExit included) comes back as a failed result; it
/// never escapes as a C++ exception and never ends the process.
/// Source lines of the script appear in the trace.
ScriptResult run_script(std::string_view text, pybind11::dict& ns);

/// Compiles `text` without running it: nothing when it compiles, else the
/// error ("SyntaxError: invalid syntax (<script>, line 3)" and the trace).
std::optional<ScriptResult> compile_check(std::string_view text);

/// The text and full trace of the Python error currently in flight, as a
/// failed ScriptResult (for bound C++ code that catches error_already_set).
/// The caller holds the GIL.
ScriptResult describe(pybind11::error_already_set& error);

}  // namespace korvane::python
