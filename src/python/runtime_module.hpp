#pragma once
// The module `korvane_runtime` that step scripts import: By, the
// ActionParameterDTO constructor, the step runtime SeleniumHelper, the driver
// facade and the WebDriver exception classes. Also the script namespace and
// the runner that executes a step script in it.

#include "browser/selenium_helper.hpp"
#include "python/interpreter.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

namespace korvane::python {

/// Imports `korvane_runtime` (registering its classes); the caller holds the GIL.
pybind11::module_ import_runtime_module();

/// The one `shared_data` list of the process (created empty on first use;
/// it also has the value store's write, read and entries); the caller holds
/// the GIL.
pybind11::list shared_data_list();

/// What one attempt's script sees besides the built-ins.
struct ScriptNamespace {
  std::shared_ptr<browser::SeleniumHelper> selenium_helper;
  std::optional<std::string> suite_runtime_id;
  std::optional<std::string> username;
};

/// Builds the globals: seleniumHelper, shared_data_key, shared_data, driver,
/// By, ActionParameterDTO, suiteRuntimeId, username. Caller holds the GIL.
pybind11::dict make_namespace(const ScriptNamespace& names);

/// Runs a step script synchronously on the calling thread (the GIL is taken
/// here and handed back whenever a step blocks). A Python error comes back
/// with its text and trace.
ScriptResult run_step_script(const std::string& script, const ScriptNamespace& names);

/// The calling thread's identity as the interpreter knows it (no GIL needed).
unsigned long current_thread_ident();

/// Raises `korvane_runtime.AttemptTimeout` (a BaseException, so `except
/// Exception` in step code does not swallow it) in the thread `ident` at its
/// next Python instruction. Takes the GIL; the interpreter must be running.
void interrupt_thread(unsigned long ident);

/// Drops an interruption of `ident` that has not fired yet, so it cannot
/// reach the next script the thread runs. Takes the GIL.
void clear_interrupt(unsigned long ident);

}  // namespace korvane::python
