#pragma once
// Python values and driver JSON, both ways. The caller holds the GIL.

#include "webdriver/web_driver.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace korvane::python {

/// A Python value as JSON: None, bool, int, float, str, dict (keys as text),
/// list and tuple; a runtime WebElement becomes its W3C reference. Anything
/// else is written as its str(): for records, whose fields are text anyway.
webdriver::Json to_json(pybind11::handle v);

/// The same for what goes to the browser (script arguments, command
/// parameters), where a value the page cannot receive is the caller's
/// mistake: anything else raises TypeError ("Object of type X is not JSON
/// serializable"), as does a dict key that is not str, int, float, bool or
/// None. Keys are written as JSON writes them (True as "true").
webdriver::Json to_driver_json(pybind11::handle v);

/// JSON as Python values. With a session, W3C element references become
/// runtime WebElements of it; without one they stay plain dicts.
pybind11::object from_json(const std::shared_ptr<webdriver::Session>& session, const webdriver::Json& v);

}  // namespace korvane::python
