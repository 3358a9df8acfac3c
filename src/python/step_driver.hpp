#pragma once
// The `driver` that step code gets. When the selenium package imports, it is
// selenium's own remote WebDriver attached to the run's session: no second
// session, every command sent through the runtime's WebDriver client, and
// selenium's own error handler raising selenium's own exceptions. Otherwise
// it is the runtime's built-in driver. Either way the session belongs to the
// run: quitting it from step code is ignored with a warning.
//
// KORVANE_STEP_DRIVER=builtin makes the process act as if selenium were not
// importable (decided once per process, when the runtime module loads).

#include <pybind11/pybind11.h>

namespace korvane::python {

/// Whether step code gets selenium's driver. The caller holds the GIL.
bool selenium_step_driver();

/// selenium's exception class of that name when step code gets selenium's
/// driver and selenium has one; else a null object. The caller holds the GIL.
pybind11::object selenium_error_class(const char* name);

/// Adds to `korvane_runtime` (after its driver classes are bound): selenium's
/// command executor, the conversions between selenium's elements and the
/// runtime's, and the built-in driver's members that selenium users expect.
void bind_step_driver(pybind11::module_& m);

/// The driver step code sees for the step runtime object `helper` (a
/// SeleniumHelper); None when it has no session. The same object for as long
/// as the runtime keeps its session. The caller holds the GIL.
pybind11::object step_driver(pybind11::handle helper);

}  // namespace korvane::python
