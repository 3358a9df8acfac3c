// The module `korvane_runtime`. Every bound call that can block (WebDriver,
// HTTP, broker, sleeps) converts its Python arguments first and then lets go
// of the GIL while the C++ side works, so many runs progress at once in the
// one interpreter.

#include "python/runtime_module.hpp"

#include "python/json_values.hpp"
#include "python/step_driver.hpp"

#include "browser/agent_mode.hpp"
#include "browser/code_steps.hpp"
#include "browser/file_upload.hpp"
#include "browser/locator.hpp"
#include "browser/reading.hpp"
#include "browser/value_store.hpp"
#include "common/clock.hpp"
#include "common/python_json.hpp"
#include "model/forms.hpp"
#include "model/reader.hpp"
#include "reporting/image_matching.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/web_driver.hpp"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <tuple>
#include <stdexcept>

namespace py = pybind11;

namespace korvane::python {
namespace {

using webdriver::Json;
using browser::DriverPtr;
using webdriver::WebElement;

// Runs `f` with the GIL released and takes the GIL back in the destructor of `release`, on a
// normal return and while an exception unwinds, so the exception translators and the caller's
// conversions run holding it. `f` must therefore touch no Python object: the bindings turn their
// arguments into C++ values first and build Python results after this returns. The `auto` return
// type drops references, so a call that yields a reference hands back a copy.
template <class F>
auto nogil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

/// A parameter that may be absent (None); anything else is taken as its str().
std::optional<std::string> opt_text(py::handle v) {
  // None becomes an empty optional, which the C++ side can tell from an empty text: None gives
  // nullopt, "" gives "", and 5 gives "5".
  if (v.is_none()) return std::nullopt;
  return py::str(v).cast<std::string>();
}

/// A text that only appears in messages: None is written "None".
std::string msg_text(py::handle v) { return py::str(v).cast<std::string>(); }

// Keeps the kind of id the script passed: None stays null, an int stays a number and anything else
// becomes its str(). So 42 gives the number 42, "42" the text "42" and 4.0 the text "4.0".
browser::StepId step_id(py::handle v) {
  if (v.is_none()) return nullptr;
  // Tested before int because Python's bool is a subclass of int: without this line True would
  // arrive as the number 1 instead of the text "True".
  if (py::isinstance<py::bool_>(v)) return py::str(v).cast<std::string>();
  // An int outside the 64-bit range fails this cast and raises instead of being cut down.
  if (py::isinstance<py::int_>(v)) return v.cast<long long>();
  return py::str(v).cast<std::string>();
}

// Accepts None or an iterable whose entries are bound records, dicts or a mix of both, and keeps
// their order. None gives an empty list. A single dict passed by mistake in place of a list
// iterates over its keys, so a text key ends in the TypeError below.
browser::ActionParams action_params(py::handle v) {
  browser::ActionParams out;
  if (v.is_none()) return out;
  for (auto item : v) {
    if (py::isinstance<model::ActionParameterDTO>(item)) {
      out.push_back(item.cast<model::ActionParameterDTO>());
    } else if (py::isinstance<py::dict>(item)) {
      // A dict goes through the same record reader as the keyword constructor of
      // ActionParameterDTO, so both ways of writing a parameter meet the same field rules, and a
      // ValidationError raised there reaches Python as a ValueError.
      out.push_back(model::read_record<model::ActionParameterDTO>(to_json(item)));
    } else {
      // An entry of another type stops the call before the step starts, since the bindings convert
      // their arguments ahead of calling the helper.
      throw py::type_error("actionParams holds " + py::str(py::type::of(item)).cast<std::string>() +
                           ", not ActionParameterDTO");
    }
  }
  return out;
}

// Used by the step methods. An absent `by` or `value` stays absent here so the step can tell that
// it was not given, unlike make_by(), which fills in defaults for the plain finders.
browser::Locator locator(py::handle by, py::handle value, py::handle params) {
  return {opt_text(by), opt_text(value), action_params(params)};
}

// The order is step name, success text, error text, and it has to match the fields of StepTexts
// because the braces fill them by position. A message left out arrives as the text "None", not as
// an empty one.
browser::StepTexts texts(py::handle step_name, py::handle success, py::handle error) {
  return {msg_text(step_name), msg_text(success), msg_text(error)};
}

// Defaults for find_element and find_elements, the same on the page and on an element: without
// `by` the strategy is "id", without `value` the text is empty. So find_element(value="q") looks
// for {"id", "q"}.
webdriver::By make_by(py::handle by, py::handle value) {
  return {by.is_none() ? std::string("id") : py::str(by).cast<std::string>(),
          value.is_none() ? std::string() : py::str(value).cast<std::string>()};
}

// ---- exceptions --------------------------------------------------------------

// The Python class a C++ error is raised as; kept for the life of the process.
template <class E>
struct RaisedAs {
  // One slot per C++ exception type. The translator below is a lambda without captures, as
  // pybind11 takes a plain function pointer, so it has to find its Python class through this
  // static member.
  static inline PyObject* type = nullptr;
};

// Ties the C++ type `E` to the Python class `cls`. The translator rethrows the pending exception
// and handles it when it is an `E`; any other type leaves the lambda again, and pybind11 passes it
// to the next translator. The text of the Python error is what().
template <class E>
void raise_as(py::handle cls) {
  // The extra reference is kept on purpose: the slot holds a bare pointer, and the translator can
  // run long after the module attribute that holds the class has been replaced or removed.
  RaisedAs<E>::type = cls.inc_ref().ptr();
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const E& e) {
      PyErr_SetString(RaisedAs<E>::type, e.what());
    }
  });
}

// Every WebDriver error class step code can name, each after its base. When
// step code gets selenium's driver these are selenium's own classes, so one
// `except` catches what the runtime and selenium raise; otherwise classes of
// this module arranged the same way. A name selenium lacks gets a class of
// this module under selenium's base.
void define_error_classes(py::module_& m) {
  // Order matters: a row's base has to stand in an earlier row, because the loop reads the base
  // back from the module. InvalidElementStateException, for example, comes before
  // ElementNotVisibleException, which names it. A null base means Python's own Exception.
  static const std::pair<const char*, const char*> kClasses[] = {
      {"WebDriverException", nullptr},
      {"InvalidSwitchToTargetException", "WebDriverException"},
      {"NoSuchFrameException", "InvalidSwitchToTargetException"},
      {"NoSuchWindowException", "InvalidSwitchToTargetException"},
      {"InvalidElementStateException", "WebDriverException"},
      {"ElementNotVisibleException", "InvalidElementStateException"},
      {"ElementNotInteractableException", "InvalidElementStateException"},
      {"ElementNotSelectableException", "InvalidElementStateException"},
      {"ElementClickInterceptedException", "WebDriverException"},
      {"InsecureCertificateException", "WebDriverException"},
      {"InvalidArgumentException", "WebDriverException"},
      {"InvalidCookieDomainException", "WebDriverException"},
      {"InvalidCoordinatesException", "WebDriverException"},
      {"InvalidSelectorException", "WebDriverException"},
      {"InvalidSessionIdException", "WebDriverException"},
      {"ImeActivationFailedException", "WebDriverException"},
      {"ImeNotAvailableException", "WebDriverException"},
      {"JavascriptException", "WebDriverException"},
      {"MoveTargetOutOfBoundsException", "WebDriverException"},
      {"NoAlertPresentException", "WebDriverException"},
      {"NoSuchAttributeException", "WebDriverException"},
      {"NoSuchCookieException", "WebDriverException"},
      {"NoSuchElementException", "WebDriverException"},
      {"NoSuchShadowRootException", "WebDriverException"},
      {"ScriptTimeoutException", "WebDriverException"},
      {"SessionNotCreatedException", "WebDriverException"},
      {"StaleElementReferenceException", "WebDriverException"},
      {"DetachedShadowRootException", "WebDriverException"},
      {"TimeoutException", "WebDriverException"},
      {"UnableToSetCookieException", "WebDriverException"},
      {"ScreenshotException", "WebDriverException"},
      {"UnexpectedAlertPresentException", "WebDriverException"},
      {"UnexpectedTagNameException", "WebDriverException"},
      {"UnknownCommandException", "WebDriverException"},
      {"UnknownMethodException", "WebDriverException"},
      {"UnsupportedOperationException", "WebDriverException"},
      {"DriverUnreachableException", "WebDriverException"},
      {"DriverNotFoundException", "WebDriverException"},
  };
  for (const auto& [name, base] : kClasses) {
    // An empty result means there is no selenium class to take over, so one is created here. Each
    // name is decided on its own: the module can hold selenium's WebDriverException and, beneath
    // it, a DriverUnreachableException made by this loop.
    py::object cls = selenium_error_class(name);
    if (!cls) {
      // The parent pointer is borrowed. The module attribute set in an earlier round keeps the
      // class alive while the new one is made, and the new class then holds its own reference to
      // its base.
      PyObject* parent = base ? m.attr(base).ptr() : PyExc_Exception;
      cls = py::reinterpret_steal<py::object>(
          PyErr_NewException(("korvane_runtime." + std::string(name)).c_str(), parent, nullptr));
      if (!cls) throw py::error_already_set();
    }
    // Set in both cases, so step code can import every name in the table from this module, and
    // later rows and register_exceptions() find the class by that name.
    m.attr(name) = cls;
  }
}

void register_exceptions(py::module_& m) {
  namespace wd = webdriver;
  // Has to run before the lines below, each of which looks its class up as a module attribute.
  define_error_classes(m);
  // The base first: the translator registered last is tried first.
#define KORVANE_RAISE_AS(Name) raise_as<wd::Name>(m.attr(#Name))
  // The macro uses one name twice, as the C++ type in webdriver and as the Python class in the
  // module, so a new error needs a row in the class table as well as a line here. Some rows of the
  // table, such as ElementNotVisibleException and UnexpectedTagNameException, have no line here:
  // step code can name them in an `except`, but no translator of this function raises them.
  KORVANE_RAISE_AS(WebDriverException);
  KORVANE_RAISE_AS(ElementClickInterceptedException);
  KORVANE_RAISE_AS(ElementNotInteractableException);
  KORVANE_RAISE_AS(InsecureCertificateException);
  KORVANE_RAISE_AS(InvalidArgumentException);
  KORVANE_RAISE_AS(InvalidCookieDomainException);
  KORVANE_RAISE_AS(InvalidElementStateException);
  KORVANE_RAISE_AS(InvalidSelectorException);
  KORVANE_RAISE_AS(InvalidSessionIdException);
  KORVANE_RAISE_AS(JavascriptException);
  KORVANE_RAISE_AS(MoveTargetOutOfBoundsException);
  KORVANE_RAISE_AS(NoAlertPresentException);
  KORVANE_RAISE_AS(NoSuchCookieException);
  KORVANE_RAISE_AS(NoSuchElementException);
  KORVANE_RAISE_AS(NoSuchFrameException);
  KORVANE_RAISE_AS(NoSuchWindowException);
  KORVANE_RAISE_AS(NoSuchShadowRootException);
  KORVANE_RAISE_AS(ScriptTimeoutException);
  KORVANE_RAISE_AS(SessionNotCreatedException);
  KORVANE_RAISE_AS(StaleElementReferenceException);
  KORVANE_RAISE_AS(DetachedShadowRootException);
  KORVANE_RAISE_AS(TimeoutException);
  KORVANE_RAISE_AS(UnableToSetCookieException);
  KORVANE_RAISE_AS(ScreenshotException);
  KORVANE_RAISE_AS(UnexpectedAlertPresentException);
  KORVANE_RAISE_AS(UnknownCommandException);
  KORVANE_RAISE_AS(UnknownMethodException);
  KORVANE_RAISE_AS(UnsupportedOperationException);
  KORVANE_RAISE_AS(DriverUnreachableException);
  KORVANE_RAISE_AS(DriverNotFoundException);
#undef KORVANE_RAISE_AS
  // Derives from ValueError, so a script that catches ValueError for bad input also catches a
  // record that breaks its rules.
  py::register_exception<model::ValidationError>(m, "ValidationError", PyExc_ValueError);
  // A comparison that did not hold reaches the script as Python's own AssertionError.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const browser::AssertionFailure& e) {
      PyErr_SetString(PyExc_AssertionError, e.what());
    }
  });
}

// ---- By and ActionParameterDTO ---------------------------------------------------

void bind_by(py::module_& m) {
  // Builds an ordinary Python class by calling type("By", (), attrs). Its members are plain str
  // objects, so passing By's members and writing the strategy text by hand give the finders the
  // same value.
  py::dict attrs;
  for (const auto& [name, strategy] : browser::by_names()) attrs[py::str(name)] = py::str(strategy);
  attrs["__module__"] = py::str("korvane_runtime");
  attrs["__doc__"] = py::str("Locator strategies.");
  m.attr("By") = py::module_::import("builtins").attr("type")("By", py::make_tuple(), attrs);
}

// Exposes the record as an immutable value. The fields are read-only, equality is the C++
// comparison, and the hash is taken from the printed record. __hash__ has to be given explicitly,
// because pybind11 makes a class that defines __eq__ without it unhashable.
void bind_action_parameter(py::module_& m) {
  py::class_<model::ActionParameterDTO>(m, "ActionParameterDTO")
      .def(py::init([](py::kwargs kwargs) {
             // Takes keywords alone, so a positional argument is a TypeError. The keywords go
             // through JSON into the same reader that action_params() uses for dicts.
             return model::read_record<model::ActionParameterDTO>(to_json(kwargs));
           }),
           "Builds the record from its fields by keyword, under the record rules.")
      .def_readonly("id", &model::ActionParameterDTO::id)
      .def_readonly("key", &model::ActionParameterDTO::key)
      .def_readonly("value", &model::ActionParameterDTO::value)
      .def_readonly("tagName", &model::ActionParameterDTO::tagName)
      .def_readonly("actionId", &model::ActionParameterDTO::actionId)
      .def("__repr__", [](const model::ActionParameterDTO& r) { return model::print_record(r); })
      .def("__eq__", [](const model::ActionParameterDTO& a, py::object b) {
        // The type test comes first, so comparing with some other object answers False instead of
        // failing in the cast.
        return py::isinstance<model::ActionParameterDTO>(b) && a == b.cast<model::ActionParameterDTO>();
      })
      .def("__hash__", [](const model::ActionParameterDTO& r) { return py::hash(py::str(model::print_record(r))); });
}

// ---- the driver facade -----------------------------------------------------------

struct SwitchTo {
  // The switch_to object holds its own DriverPtr, the same holder the WebDriver class is bound
  // with, so a script may keep `switch_to` in a variable after dropping its last reference to the
  // driver.
  DriverPtr driver;
};

// Searching works alike from the page and from inside an element.
template <class Owner, class... Options>
void bind_finders(py::class_<Owner, Options...>& cls) {
  // Shared by WebElement and WebDriver, so their finders have the same names, defaults and
  // conversions. make_by() reads the Python arguments while the GIL is held; the search then runs
  // without it, and pybind11 converts the found elements once it is back.
  cls.def(
         "find_element",
         [](const Owner& owner, py::object by, py::object value) {
           auto locator = make_by(by, value);
           return nogil([&] { return owner.find_element(locator); });
         },
         py::arg("by") = "id", py::arg("value") = py::none())
      .def(
          "find_elements",
          [](const Owner& owner, py::object by, py::object value) {
            auto locator = make_by(by, value);
            return nogil([&] { return owner.find_elements(locator); });
          },
          py::arg("by") = "id", py::arg("value") = py::none());
}

void bind_driver(py::module_& m) {
  // The order of binding matters for signatures: pybind11 writes the Python names of argument and
  // return types when a method is defined, so the element class is declared before the methods
  // that mention it.
  py::class_<WebElement> element(m, "WebElement");
  bind_finders(element);
  element
      .def("click", [](const WebElement& e) { nogil([&] { e.click(); }); })
      .def("clear", [](const WebElement& e) { nogil([&] { e.clear(); }); })
      .def("send_keys",
           [](const WebElement& e, py::args values) {
             // Each argument is turned into text and joined, and the whole goes out as one call:
             // send_keys("a", 1, "b") types "a1b". With no arguments the text is empty.
             std::string text;
             for (auto v : values) text += py::str(v).cast<std::string>();
             nogil([&] { e.send_keys(text); });
           })
      .def_property_readonly("text", [](const WebElement& e) { return nogil([&] { return e.text(); }); })
      .def_property_readonly("tag_name", [](const WebElement& e) { return nogil([&] { return e.tag_name(); }); })
      .def_property_readonly("id", &WebElement::id)
      .def("get_attribute",
           [](const WebElement& e, const std::string& name) -> py::object {
             // The live property is asked first and the HTML attribute serves as the fallback,
             // each in its own call to the browser. A property that is null, an object or an array
             // has no plain text form and leads on to the attribute.
             auto property = nogil([&] { return e.property(name); });
             if (!property.is_null() && !property.is_object() && !property.is_array()) {
               // A true property reads "true" and a false one reads None, without asking for the
               // attribute. An unticked box therefore gives None for "checked", so `if
               // element.get_attribute("checked")` works, which the non-empty text "false" would
               // break.
               if (property.is_boolean()) return property.get<bool>() ? py::object(py::str("true")) : py::object(py::none());
               if (property.is_string()) return py::str(property.get<std::string>());
               // What is left here is a number, and its JSON form is its text: a property of 5
               // gives "5".
               return py::str(property.dump());
             }
             auto attribute = nogil([&] { return e.attribute(name); });
             return attribute ? py::object(py::str(*attribute)) : py::none();
           })
      .def("get_dom_attribute",
           [](const WebElement& e, const std::string& name) -> py::object {
             // Asks for the attribute alone, so unlike get_attribute() it does not see a state
             // that lives just in the property. A missing attribute is None, while an empty one is
             // "".
             auto attribute = nogil([&] { return e.attribute(name); });
             return attribute ? py::object(py::str(*attribute)) : py::none();
           })
      .def("get_property",
           [](const WebElement& e, const std::string& name) {
             // Passes the whole JSON value on to from_json(), objects and arrays included, where
             // get_attribute() reduces the property to a text. The conversion creates Python
             // objects and so waits until the GIL is held again.
             auto value = nogil([&] { return e.property(name); });
             return from_json(e.session_ptr(), value);
           })
      .def("value_of_css_property",
           [](const WebElement& e, const std::string& name) { return nogil([&] { return e.css_value(name); }); })
      .def("is_displayed", [](const WebElement& e) { return nogil([&] { return e.is_displayed(); }); })
      .def("is_enabled", [](const WebElement& e) { return nogil([&] { return e.is_enabled(); }); })
      .def("is_selected", [](const WebElement& e) { return nogil([&] { return e.is_selected(); }); })
      .def_property_readonly("rect",
                             [](const WebElement& e) {
                               auto r = nogil([&] { return e.rect(); });
                               py::dict d;
                               d["x"] = r.x, d["y"] = r.y, d["width"] = r.width, d["height"] = r.height;
                               return d;
                             })
      .def("__eq__", [](const WebElement& a, py::object b) {
        return py::isinstance<WebElement>(b) && a == b.cast<const WebElement&>();
      })
      .def("__repr__", [](const WebElement& e) { return "<WebElement id=\"" + e.id() + "\">"; });

  py::class_<webdriver::Alert>(m, "Alert")
      .def_property_readonly("text", [](const webdriver::Alert& a) { return nogil([&] { return a.text(); }); })
      .def("accept", [](const webdriver::Alert& a) { nogil([&] { a.accept(); }); })
      .def("dismiss", [](const webdriver::Alert& a) { nogil([&] { a.dismiss(); }); })
      .def("send_keys", [](const webdriver::Alert& a, const std::string& text) { nogil([&] { a.send_keys(text); }); });

  // Each member forwards to the driver held in the struct. `frame` has two overloads, which
  // pybind11 tries in the order of definition: an element goes to the first, and the second
  // receives indexes, ids and names.
  py::class_<SwitchTo>(m, "SwitchTo")
      .def_property_readonly("alert",
                             [](const SwitchTo& s) { return nogil([&] { return s.driver->switch_to_alert(); }); })
      .def_property_readonly("active_element",
                             [](const SwitchTo& s) { return nogil([&] { return s.driver->active_element(); }); })
      .def("window", [](const SwitchTo& s, const std::string& h) { nogil([&] { s.driver->switch_to_window(h); }); })
      .def("frame", [](const SwitchTo& s, const WebElement& f) { nogil([&] { s.driver->switch_to_frame(f); }); })
      .def("frame",
           [](const SwitchTo& s, py::object reference) {
             // An index of the page's frames, or the id or else the name of a frame element.
             if (py::isinstance<py::int_>(reference) && !py::isinstance<py::bool_>(reference)) {
               // frame(0) sends {"id": 0}, the page's first frame. A bool is kept out of this
               // branch, since Python counts it as an int, and is looked up as the name "True" or
               // "False" instead. The body is built before the GIL is released because the cast
               // reads a Python object.
               const Json body{{"id", reference.cast<long long>()}};
               nogil([&] { s.driver->execute(webdriver::Command::SwitchToFrame, body); });
               return;
             }
             const auto name = py::str(reference).cast<std::string>();
             // Both lookups share one release of the GIL. frame("pay") first looks for an element
             // with the id "pay" and, if there is none, for one with the name "pay"; when that is
             // missing too, its NoSuchElementException reaches the script. Other errors of the
             // first attempt are passed on without trying the name.
             nogil([&] {
               try {
                 s.driver->switch_to_frame(s.driver->find_element({"id", name}));
               } catch (const webdriver::NoSuchElementException&) {
                 s.driver->switch_to_frame(s.driver->find_element({"name", name}));
               }
             });
           })
      .def(
          "new_window",
          [](const SwitchTo& s, py::object type_hint) {
            // Without a type hint a tab is asked for. The new window is made current straight
            // away, so the script's next command already acts on it; an answer without a "handle"
            // raises before any switch takes place.
            const Json body{{"type", type_hint.is_none() ? std::string("tab") : py::str(type_hint).cast<std::string>()}};
            nogil([&] {
              const Json opened = s.driver->execute(webdriver::Command::NewWindow, body);
              s.driver->switch_to_window(opened.at("handle").get<std::string>());
            });
          },
          py::arg("type_hint") = py::none())
      .def("default_content", [](const SwitchTo& s) { nogil([&] { s.driver->switch_to_default_content(); }); })
      .def("parent_frame", [](const SwitchTo& s) { nogil([&] { s.driver->switch_to_parent_frame(); }); });

  using webdriver::WebDriver;
  // DriverPtr is the holder, so Python shares ownership of the driver with the C++ code that uses
  // it, and `switch_to` can receive the pointer itself instead of a bare reference.
  py::class_<WebDriver, DriverPtr> driver(m, "WebDriver");
  bind_finders(driver);
  driver
      .def("get", [](WebDriver& d, const std::string& url) { nogil([&] { d.get(url); }); })
      .def_property_readonly("title", [](WebDriver& d) { return nogil([&] { return d.title(); }); })
      .def_property_readonly("current_url", [](WebDriver& d) { return nogil([&] { return d.current_url(); }); })
      .def_property_readonly("page_source", [](WebDriver& d) { return nogil([&] { return d.page_source(); }); })
      .def_property_readonly("session_id", [](WebDriver& d) { return d.session_id(); })
      .def_property_readonly("current_window_handle",
                             [](WebDriver& d) { return nogil([&] { return d.window_handle(); }); })
      .def_property_readonly("window_handles", [](WebDriver& d) { return nogil([&] { return d.window_handles(); }); })
      .def_property_readonly("switch_to", [](const DriverPtr& d) { return SwitchTo{d}; })
      .def("execute_script",
           [](WebDriver& d, const std::string& script, py::args args) {
             // The script's arguments are converted before the GIL is released and its result
             // after the GIL is back. The result is converted together with the driver's session,
             // which from_json() takes as its first argument.
             Json arguments = to_driver_json(args);
             auto result = nogil([&] { return d.execute_script(script, arguments); });
             return from_json(d.session_ptr(), result.json());
           })
      .def("back", [](WebDriver& d) { nogil([&] { d.back(); }); })
      .def("forward", [](WebDriver& d) { nogil([&] { d.forward(); }); })
      .def("refresh", [](WebDriver& d) { nogil([&] { d.refresh(); }); })
      .def("close", [](WebDriver& d) { nogil([&] { d.close_window(); }); })
      .def("maximize_window", [](WebDriver& d) { nogil([&] { d.maximize_window(); }); })
      .def("get_screenshot_as_png",
           [](WebDriver& d) {
             auto png = nogil([&] { return d.screenshot_png(); });
             // Copies the picture into a Python bytes object, which needs the GIL and therefore
             // stays outside nogil(). The C++ buffer can go when the lambda returns.
             return py::bytes(reinterpret_cast<const char*>(png.data()), png.size());
           });
}

// ---- the run's logger and the value store -----------------------------------------

void bind_logger(py::module_& m) {
  using reporting::ContextualLoggerAdapter;
  using Level = logging::Level;
  py::class_<ContextualLoggerAdapter, std::shared_ptr<ContextualLoggerAdapter>> cls(m, "Logger");
  // Makes the function for one log level, so the five level methods share a single body. The
  // message is turned into text under the GIL and moved into the log call, which runs without it.
  // Any object can be logged, and None is written "None".
  const auto level = [](Level l) {
    return [l](const ContextualLoggerAdapter& log, py::object msg) {
      auto text = msg_text(msg);
      nogil([&] { log.log(l, std::move(text)); });
    };
  };
  cls.def("debug", level(Level::DEBUG), py::arg("msg"))
      .def("info", level(Level::INFO), py::arg("msg"))
      .def("warning", level(Level::WARNING), py::arg("msg"))
      .def("error", level(Level::ERROR), py::arg("msg"))
      .def("critical", level(Level::CRITICAL), py::arg("msg"))
      .def(
          "exception",
          [](const ContextualLoggerAdapter& log, py::object msg) {
            // The trace of the Python error being handled, as logging.exception() adds it.
            std::string text = msg_text(msg);
            // Has to be read while the script's `except` block is still running, since
            // format_exc() reports the error being handled; outside one, Python returns "NoneType:
            // None". The trace ends in a newline, which the loop below removes so the log entry
            // has no blank tail.
            py::object trace = py::module_::import("traceback").attr("format_exc")();
            text += "\n" + py::str(trace).cast<std::string>();
            while (!text.empty() && text.back() == '\n') text.pop_back();
            nogil([&] { log.error(std::move(text)); });
          },
          py::arg("msg"));
}

void bind_value_store(py::module_& m) {
  using browser::ValueStore;
  // The store is a process-wide object that Python must not destroy: the nodelete holder and the
  // reference policy below both leave its lifetime to C++. Length and iteration work on the copy
  // that entries() returns, so a step may write to the store while it loops over it.
  py::class_<ValueStore, std::unique_ptr<ValueStore, py::nodelete>>(m, "ValueStore",
                                                                    "The process-wide key/value store of the steps.")
      .def("write", &ValueStore::write, py::arg("key"), py::arg("value"),
           "Removes every entry of `key`, then appends (key, value).")
      .def("read", &ValueStore::read, py::arg("key"), "The first value stored under `key`, or None.")
      .def("entries", &ValueStore::entries, "A copy of every (key, value) entry, in order.")
      .def("clear", &ValueStore::clear)
      .def("__len__", [](const ValueStore& s) { return s.entries().size(); })
      .def("__contains__", [](const ValueStore& s, const std::string& key) { return s.read(key).has_value(); })
      .def("__iter__", [](const ValueStore& s) { return py::iter(py::cast(s.entries())); });
  m.attr("value_store") = py::cast(&ValueStore::instance(), py::return_value_policy::reference);
  // A script's `shared_data` is a list of texts, while a suite's code steps
  // see the value store under that name; the list also answers the store's
  // write, read and entries, so code that keeps a value for a later step
  // runs the same in a case alone (where its lines are the script's own).
  // Every case appends its two header lines and the list lives as long as
  // the agent, so it keeps only the last `kept` texts: unbounded, it grew by
  // some 170 bytes a case for good.
  py::dict scope;
  // The class body is run with this dict as its globals, and the methods of SharedData look
  // `value_store` up there on each call. The functions keep the dict alive after this function has
  // returned, so the name must be set before the class is used and must stay in place.
  scope["value_store"] = m.attr("value_store");
  py::exec(R"(
class SharedData(list):
    """The scripts' shared_data: a list of the last `kept` texts, and the value store's write, read and entries."""
    __slots__ = ()
    kept = 1000
    def append(self, text):
        list.append(self, text)
        self._forget_oldest()
    def extend(self, texts):
        list.extend(self, texts)
        self._forget_oldest()
    def __iadd__(self, texts):
        self.extend(texts)
        return self
    def _forget_oldest(self):
        if len(self) > self.kept:
            del self[:len(self) - self.kept]
    def write(self, key, value):
        return value_store.write(key, value)
    def read(self, key):
        return value_store.read(key)
    def entries(self):
        return value_store.entries()
)",
           scope);
  // append, extend and += all end in _forget_oldest(), which cuts from the front: with 1000 texts
  // kept, extending by 5 gives 1005 and deletes the first 5. The leading underscore of
  // `_SharedData` keeps the class out of code_globals(), which skips such names;
  // shared_data_list() makes the one list from it.
  py::object shared_data_class = scope["SharedData"];
  shared_data_class.attr("__module__") = "korvane_runtime";
  m.attr("_SharedData") = shared_data_class;
}

// The globals of the author's code: every public name of this module, with
// `shared_data` the process's value store.
py::dict code_globals() {
  // Builds a new dict on every call, so a code step that rebinds a name such as `By` changes its
  // own copy of the names and not the module. The objects behind the names are shared all the
  // same, the value store among them.
  auto module = import_runtime_module();
  py::dict globals;
  for (auto name : module.attr("__dir__")()) {
    const auto text = name.cast<std::string>();
    // Skips the private names, _sleep and _SharedData for instance, and with them the module's
    // double-underscore attributes. The ones the code needs are set by hand below.
    if (!text.starts_with("_")) globals[name] = module.attr(name);
  }
  globals["__builtins__"] = py::module_::import("builtins");
  globals["__name__"] = "__main__";
  // In a suite's code step `shared_data` is the value store itself, while make_namespace() gives a
  // single case's script the list under the same name. The list answers the store's write, read
  // and entries, so code written against those three runs in both.
  globals["shared_data"] = module.attr("value_store");
  return globals;
}

// What a step message says of an error the author's code raised: its text,
// or its class name when the text says nothing (selenium's TimeoutException
// from a WebDriverWait is only "Message: ", one raised without a message
// "Message: None").
std::string error_text(py::error_already_set& e) {
  return telling_error_text(py::str(e.value()), py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>());
}

py::object text_or_none_obj(const std::optional<std::string>& v) { return v ? py::object(py::str(*v)) : py::none(); }

// ---- the step runtime ------------------------------------------------------------

template <class Class>
void bind_code_steps(Class& cls) {
  using Helper = browser::SeleniumHelper;
  namespace code = browser::code_steps;
  // The pattern of the step bindings: turn every argument into C++ values under the GIL, then call
  // the helper without it. `actionParams` is accepted and unused, and the trailing kwargs swallow
  // other keywords, so generated lines that pass more than the step needs still bind. A script of
  // None arrives as nullopt, not as the text "None".
  cls.def(
      "javascript",
      [](Helper& h, py::object stepId, py::object step_name, py::object successMessage, py::object errorMessage,
         py::object /*actionParams*/, py::object script, py::kwargs) {
        auto id = step_id(stepId);
        auto t = texts(step_name, successMessage, errorMessage);
        auto source = opt_text(script);
        nogil([&] { h.javascript(id, t, source); });
      },
      py::arg("stepId"), py::arg("step_name") = py::none(), py::arg("successMessage") = py::none(),
      py::arg("errorMessage") = py::none(), py::arg("actionParams") = py::none(), py::arg("script") = py::none());

  // The author's code runs with the step's parameters and working values as
  // its locals and `self` as this runtime; what it raises reaches the script
  // unchanged.
  using Op = void (Helper::*)(const browser::StepId&, const std::string&, const std::string&, const std::string&,
                              const std::optional<std::string>&, const code::CodeRunner&);
  // Wraps a Helper method that runs the author's Python in the middle of a step. Control passes
  // from Python to the helper without the GIL, back into Python through `runner` with the GIL, and
  // out again, so the helper can do its own work around the code while other runs go on.
  const auto code_step = [](Op op) {
    return [op](py::object self, py::object stepId, py::object actionName, py::object actionParams,
                py::object successMessage, py::object errorMessage, py::object text, py::kwargs) {
      // `self` is taken as a Python object because the author's code must get this very instance,
      // with whatever has been set on it, while the C++ call needs the reference behind it.
      Helper& h = self.cast<Helper&>();
      auto id = step_id(stepId);
      const std::string name = msg_text(actionName), success = msg_text(successMessage),
                        error = msg_text(errorMessage);
      const auto code_text = opt_text(text);
      // Captures by reference, so the runner is valid just for the duration of this call and the
      // helper must not keep it for later.
      const code::CodeRunner runner = [&](const std::string& code, const code::CodeState& state) {
        // The helper calls this from inside nogil(), so the GIL has to be taken again first. It is
        // declared outside the `try` so that the handler below holds it too: error_text() reads
        // Python objects, and copying the error changes reference counts.
        py::gil_scoped_acquire gil;
        try {
          using namespace py::literals;
          py::dict locals("self"_a = self, "stepId"_a = stepId, "actionName"_a = actionName,
                          "actionParams"_a = actionParams, "successMessage"_a = successMessage,
                          "errorMessage"_a = errorMessage, "text"_a = text, "seconds"_a = state.seconds,
                          "status"_a = state.status, "message"_a = state.message,
                          "sspath"_a = text_or_none_obj(state.sspath),
                          "result_url"_a = text_or_none_obj(state.result_url),
                          "page_name"_a = text_or_none_obj(state.page_name),
                          "command_to_execute"_a = state.command_to_execute);
          // One fresh namespace holding both: with separate globals and
          // locals, a function or comprehension in the author's code could
          // not see `self` or the step's parameters. Being fresh, whatever
          // the code assigns still stays inside it.
          py::dict names = code_globals();
          // The step's own values are laid over the module's names, so where both have a name the
          // step's value wins.
          for (auto item : locals) names[item.first] = item.second;
          // The names a single case's script gives the same code, so a step
          // written for a case alone runs unchanged in a suite.
          names["seleniumHelper"] = self;
          // Read through the bound property, so the code gets what step_driver() makes for this
          // runtime, the same source make_namespace() uses for a single case's `driver`.
          names["driver"] = self.attr("driver");
          auto builtins = py::module_::import("builtins");
          // Compiled separately so that tracebacks and syntax errors name "<code step>" as their
          // file. A syntax error is raised here, inside the `try`, and is handled like an error
          // raised while the code runs.
          py::object compiled = builtins.attr("compile")(py::str(code), "<code step>", "exec");
          builtins.attr("exec")(compiled, names);
        } catch (py::error_already_set& e) {
          // Carries the Python error through the helper's C++ frames in two forms: a text the
          // helper can use in its messages without the GIL, and the original exception for the
          // script.
          throw browser::CodeError(error_text(e), std::make_exception_ptr(e));
        }
      };
      try {
        nogil([&] { (h.*op)(id, name, success, error, code_text, runner); });
      } catch (const browser::CodeError& e) {
        // By now nogil() has taken the GIL back during unwinding. Rethrowing the original means
        // the script sees the author's own exception, say a KeyError with its traceback, and not a
        // wrapper.
        std::rethrow_exception(e.original);
      }
    };
  };
  cls.def("python", code_step(&Helper::python), py::arg("stepId"), py::arg("actionName"),
          py::arg("actionParams") = py::none(), py::arg("successMessage") = py::none(),
          py::arg("errorMessage") = py::none(), py::arg("text") = py::none())
      .def("commands", code_step(&Helper::commands), py::arg("stepId"), py::arg("actionName"),
           py::arg("actionParams") = py::none(), py::arg("successMessage") = py::none(),
           py::arg("errorMessage") = py::none(), py::arg("text") = py::none());

  // Builds the binding for either alert step from its member function; the two differ in nothing
  // else. `actionParams` is there so that generated lines bind.
  const auto alert_step = [](void (Helper::*op)(const browser::StepId&)) {
    return [op](Helper& h, py::object stepId, py::object /*actionParams*/, py::kwargs) {
      auto id = step_id(stepId);
      nogil([&] { (h.*op)(id); });
    };
  };
  cls.def("accept_alert", alert_step(&Helper::accept_alert), py::arg("stepId"), py::arg("actionParams") = py::none())
      .def("dismiss_alert", alert_step(&Helper::dismiss_alert), py::arg("stepId"),
           py::arg("actionParams") = py::none());
}

// Generated suite scripts pass every parameter by keyword; anything further a
// script passes (by position or keyword) is accepted and not used.
template <class Class>
void bind_jmeter_steps(Class& cls) {
  using Helper = browser::SeleniumHelper;
  cls.def(
      "run_jmeter_test",
      [](Helper& h, py::object stepId, py::object step_name, py::object jmx_url, py::object successMessage,
         py::object errorMessage, py::args, py::kwargs) {
        auto id = step_id(stepId);
        // A missing address becomes an empty text here, whereas the messages beside it go through
        // msg_text() and become "None".
        const std::string name = msg_text(step_name), url = opt_text(jmx_url).value_or(""),
                          success = msg_text(successMessage), error = msg_text(errorMessage);
        nogil([&] { h.run_jmeter_test(id, name, url, success, error); });
      },
      py::arg("stepId"), py::arg("step_name") = py::none(), py::arg("jmx_url") = py::none(),
      py::arg("successMessage") = py::none(), py::arg("errorMessage") = py::none());
}

// ---- reading and verification ---------------------------------------------------

// Every generated line of these steps binds: suite and single-case lines pass
// their arguments by keyword in different orders, and the single-case
// assertion passes a locator and a text instead of a parameter list.
template <class Class>
void bind_reading_steps(Class& cls) {
  using Helper = browser::SeleniumHelper;
  cls.def(
         "get_element_text",
         [](Helper& h, py::object stepId, py::object by, py::object value, py::object key, py::object projectId,
            py::object successMessage, py::object errorMessage, py::object actionParams, py::object text_to_remove,
            py::kwargs) {
           // All the Python arguments are converted before the helper is called, so a malformed
           // parameter list raises before the step has done anything in the browser.
           auto id = step_id(stepId);
           auto where = locator(by, value, actionParams);
           const std::string storage = msg_text(key), success = msg_text(successMessage),
                             error = msg_text(errorMessage);
           auto project = opt_text(projectId), remove = opt_text(text_to_remove);
           nogil([&] { h.get_element_text(id, where, storage, project, success, error, remove); });
         },
         py::arg("stepId"), py::arg("by") = py::none(), py::arg("value") = py::none(), py::arg("key") = py::none(),
         py::arg("projectId") = py::none(), py::arg("successMessage") = py::none(),
         py::arg("errorMessage") = py::none(), py::arg("actionParams") = py::none(),
         py::arg("text_to_remove") = py::none())
      .def(
          "visibility_check",
          [](Helper& h, py::object stepId, py::object projectId, py::object step_name, py::object actionParams,
             py::object successMessage, py::object errorMessage, py::object text, py::kwargs) {
            auto id = step_id(stepId);
            auto project = opt_text(projectId);
            auto t = texts(step_name, successMessage, errorMessage);
            auto params = action_params(actionParams);
            auto wanted = opt_text(text);
            nogil([&] { h.visibility_check(id, project, t, params, wanted); });
          },
          py::arg("stepId"), py::arg("projectId") = py::none(), py::arg("step_name") = py::none(),
          py::arg("actionParams") = py::none(), py::arg("successMessage") = py::none(),
          py::arg("errorMessage") = py::none(), py::arg("text") = py::none())
      .def(
          "assertion",
          [](Helper& h, py::object stepId, py::object projectId, py::object step_name, py::object successMessage,
             py::object errorMessage, py::object resolved_params, py::object by, py::object value,
             py::object actionParams, py::object text, py::kwargs) {
            auto id = step_id(stepId);
            auto t = texts(step_name, successMessage, errorMessage);
            // Chooses between the two forms of the step. With `resolved_params` the list form is
            // used; without it, any one of by, value, actionParams or text selects the element
            // form. A call that gives none of the five falls through to the list form with an
            // empty array.
            const bool element_form = resolved_params.is_none() &&
                                      !(by.is_none() && value.is_none() && actionParams.is_none() && text.is_none());
            if (element_form) {
              auto where = locator(by, value, actionParams);
              // The expected value goes on as JSON and not through str(), so the helper receives
              // what to_json() makes of the script's value and can tell None from the text "None".
              auto expected = to_json(text);
              nogil([&] { h.assertion_on_element(id, where, t, expected); });
              return;
            }
            auto project = opt_text(projectId);
            Json params = Json::array();
            if (!resolved_params.is_none()) {
              for (auto entry : resolved_params) {
                // Mappings as the generator writes them, or records with key and value.
                if (py::isinstance<py::dict>(entry)) {
                  params.push_back(to_json(entry));
                } else {
                  // Reads the two attributes with None as the fallback, so a record lacking one of
                  // them still yields an entry with both keys. The result has the same shape for
                  // every record, whatever its class.
                  params.push_back(Json{{"key", to_json(py::getattr(entry, "key", py::none()))},
                                        {"value", to_json(py::getattr(entry, "value", py::none()))}});
                }
              }
            }
            nogil([&] { h.assertion(id, project, t, params); });
          },
          py::arg("stepId"), py::arg("projectId") = py::none(), py::arg("step_name") = py::none(),
          py::arg("successMessage") = py::none(), py::arg("errorMessage") = py::none(),
          py::arg("resolved_params") = py::none(), py::arg("by") = py::none(), py::arg("value") = py::none(),
          py::arg("actionParams") = py::none(), py::arg("text") = py::none())
      .def(
          "updateGlobalParamValue",
          [](Helper& h, py::object projectId, py::object key, py::object value) {
            auto project = to_json(projectId), k = to_json(key), v = to_json(value);
            return nogil([&] { return h.updateGlobalParamValue(project, k, v); });
          },
          py::arg("projectId"), py::arg("key"), py::arg("value"));
}

// ---- what step code reaches of the reporting layer ------------------------------

// A picture as scripts hand it over: encoded bytes (PNG, JPEG) or a file path.
cv::Mat picture(py::handle v) {
  // The three bytes-like types are brought to `bytes` by Python's own constructor, so a single
  // cast covers them all, then decoded from memory.
  if (py::isinstance<py::bytes>(v) || py::isinstance<py::bytearray>(v) || py::isinstance<py::memoryview>(v)) {
    const std::string bytes = py::module_::import("builtins").attr("bytes")(v).cast<std::string>();
    return reporting::decode_picture(bytes);
  }
  // os.fspath() accepts a str or a path object such as pathlib.Path and raises TypeError for
  // anything else, so a number or None fails here with a clear error instead of being read as a
  // file name.
  const std::string path = py::str(py::module_::import("os").attr("fspath")(v)).cast<std::string>();
  return reporting::read_picture(std::filesystem::path(path));
}

// A match becomes a two-element tuple and no match becomes None, so a script can test the result
// directly.
py::object location(const std::optional<browser::SeleniumHelper::Location>& l) {
  return l ? py::object(py::make_tuple(l->first, l->second)) : py::none();
}

template <class Class>
void bind_reporting_reach(Class& cls) {
  using Helper = browser::SeleniumHelper;
  // The objects given to the constructor, kept on the instance; one built in
  // C++ answers its own logger and no model client object.
  const auto given = [](py::object self, const char* name) -> py::object {
    // Returns a null object when the instance has no such entry, which differs from an entry that
    // holds None. An instance made in C++ has neither entry, since Python's __init__ did not run
    // for it.
    py::dict d = self.attr("__dict__");
    return d.contains(name) ? py::object(d[name]) : py::object();
  };
  // The constructor is fetched and then wrapped, so this function has to run after py::init has
  // been defined on the class. The wrapper passes all arguments on unchanged and stores the two
  // objects once construction has succeeded; if it raises, nothing is stored.
  py::object init = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [init](py::object self, py::args args, py::kwargs kwargs) {
        init(self, *args, **kwargs);
        py::dict d = self.attr("__dict__");
        const auto passed = [&](const char* name, std::size_t position) -> py::object {
          // Looks for the argument by name first and then by position. Positions do not count
          // `self`: driver is 0, logger 1, key 2, suiteRuntimeId 3 and gemini_service 4, so a
          // change to the constructor's parameter order has to be repeated in the two calls below.
          if (kwargs.contains(name)) return kwargs[name];
          return args.size() > position ? py::object(args[position]) : py::object(py::none());
        };
        d["_given_logger"] = passed("logger", 1);
        d["_given_gemini_service"] = passed("gemini_service", 4);
      },
      py::is_method(cls));
  cls.def_property_readonly("logger",
                            [given](py::object self) -> py::object {
                              // Gives back the very object the script passed, so its type and
                              // attributes survive even when the runtime cannot log to it. When it
                              // was None or absent, the answer is the logger of the helper's
                              // context.
                              py::object kept = given(self, "_given_logger");
                              if (kept && !kept.is_none()) return kept;
                              return py::cast(self.cast<Helper&>().context().logger);
                            })
      .def_property_readonly("gemini_service",
                             [given](py::object self) -> py::object {
                               py::object kept = given(self, "_given_gemini_service");
                               return kept ? kept : py::none();
                             })
      .def(
          "send_message_to_rabbitmq",
          [](Helper& h, py::object step_id, py::object status_message) {
            auto id = to_json(step_id), status = to_json(status_message);
            nogil([&] { h.send_message_to_rabbitmq(id, status); });
          },
          py::arg("step_id"), py::arg("status_message"))
      .def(
          "some_image_processing_logic",
          [](Helper& h, py::object image) {
            // Decoding reads Python objects and so is done under the GIL; the image work itself
            // runs on the cv::Mat after the GIL has been released.
            const cv::Mat pixels = picture(image);
            return location(nogil([&] { return h.some_image_processing_logic(pixels); }));
          },
          py::arg("image"))
      .def(
          "compare_images",
          [](Helper& h, py::object template_image, py::object screen) {
            const cv::Mat t = picture(template_image), sc = picture(screen);
            return location(nogil([&] { return h.compare_images(t, sc); }));
          },
          py::arg("template"), py::arg("screen"));
}

// Dropdown selection and file upload: the same parameters, the last one the
// option text or the file's address. Generated lines pass everything by name;
// anything further is accepted and ignored.
template <class Class>
void bind_form_steps(Class& cls) {
  using Helper = browser::SeleniumHelper;
  using Op = void (Helper::*)(const browser::StepId&, const browser::Locator&, const browser::StepTexts&,
                              const std::optional<std::string>&);
  // One body for both form steps. The parameter `last` gets its Python name in the loop below,
  // "text" for one step and "file_url" for the other, and reaches the helper as an optional text.
  const auto form_step = [](Op op) {
    return [op](Helper& h, py::object stepId, py::object by, py::object value, py::object step_name,
                py::object successMessage, py::object errorMessage, py::object actionParams, py::object last,
                py::args, py::kwargs) {
      auto id = step_id(stepId);
      auto where = locator(by, value, actionParams);
      auto t = texts(step_name, successMessage, errorMessage);
      auto text = opt_text(last);
      nogil([&] { (h.*op)(id, where, t, text); });
    };
  };
  for (const auto& [name, op, last] : {std::tuple{"select_option_by_text", &Helper::select_option_by_text, "text"},
                                       std::tuple{"file_upload", &Helper::file_upload, "file_url"}})
    cls.def(name, form_step(op), py::arg("stepId"), py::arg("by") = py::none(), py::arg("value") = py::none(),
            py::arg("step_name") = py::none(), py::arg("successMessage") = py::none(),
            py::arg("errorMessage") = py::none(), py::arg("actionParams") = py::none(), py::arg(last) = py::none());

  // A failed download reaches the script as ConnectionError, an unwritable
  // download as OSError (a bad address is a ValueError already).
  py::register_exception_translator([](std::exception_ptr error) {
    // Python's ConnectionError is itself a kind of OSError, so a script that writes `except
    // OSError` catches both of these, and one that writes `except ConnectionError` catches the
    // failed download alone.
    try {
      if (error) std::rethrow_exception(error);
    } catch (const browser::FileDownloadError& e) {
      PyErr_SetString(PyExc_ConnectionError, e.what());
    } catch (const browser::FileWriteError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });
}

// The AI-driven steps never raise. Generated scripts pass their arguments by
// keyword; extra ones are accepted and ignored.
template <class Class>
void bind_ai_steps(Class& cls) {
  using Helper = browser::SeleniumHelper;
  cls.def(
         "interpret_and_execute_ai_command",
         [](Helper& h, py::object stepId, py::object step_name, py::object user_instruction,
            py::object response_storage_key, py::object successMessage, py::object errorMessage, py::args,
            py::kwargs) {
           auto id = step_id(stepId);
           auto t = texts(step_name, successMessage, errorMessage);
           // The instruction and the storage key are passed as optional texts, so the helper can
           // tell one that was not given from an empty one, while the three step texts turn None
           // into "None".
           auto instruction = opt_text(user_instruction);
           auto key = opt_text(response_storage_key);
           nogil([&] { h.interpret_and_execute_ai_command(id, t, instruction, key); });
         },
         py::arg("stepId"), py::arg("step_name") = py::none(), py::arg("user_instruction") = py::none(),
         py::arg("response_storage_key") = py::none(), py::arg("successMessage") = py::none(),
         py::arg("errorMessage") = py::none())
      .def(
          "process_ai_prompt",
          [](Helper& h, py::object stepId, py::object step_name, py::object prompt, py::object storage_key,
             py::object successMessage, py::object errorMessage, py::args, py::kwargs) {
            auto id = step_id(stepId);
            auto t = texts(step_name, successMessage, errorMessage);
            auto text = opt_text(prompt);
            auto key = opt_text(storage_key);
            nogil([&] { h.process_ai_prompt(id, t, text, key); });
          },
          py::arg("stepId"), py::arg("step_name") = py::none(), py::arg("prompt") = py::none(),
          py::arg("storage_key") = py::none(), py::arg("successMessage") = py::none(),
          py::arg("errorMessage") = py::none())
      .def(
          "save_interactive_elements_info",
          [](Helper& h, py::object stepId, py::object step_name, py::object storage_key, py::object successMessage,
             py::object errorMessage, py::args, py::kwargs) {
            auto id = step_id(stepId);
            auto t = texts(step_name, successMessage, errorMessage);
            auto key = opt_text(storage_key);
            nogil([&] { h.save_interactive_elements_info(id, t, key); });
          },
          py::arg("stepId"), py::arg("step_name") = py::none(), py::arg("storage_key") = py::none(),
          py::arg("successMessage") = py::none(), py::arg("errorMessage") = py::none())
      .def(
          "get_interactive_elements_info",
          [](Helper& h, int max_elements) {
            // Releases the GIL for the whole query; the result is converted for Python after the
            // lambda has returned.
            return nogil([&] { return h.get_interactive_elements_info(max_elements); });
          },
          py::arg("max_elements") = 500)
      .def(
          "_find_element_from_ai_info",
          [](Helper& h, py::object stepId, py::object ai_target_element, py::object /*actionParams*/) -> py::object {
            auto id = step_id(stepId);
            auto info = to_json(ai_target_element);
            // An empty result becomes None, otherwise the pair becomes a tuple the script can
            // unpack. A caller has to test for None before unpacking.
            auto pair = nogil([&] { return h._find_element_from_ai_info(id, info); });
            if (!pair) return py::none();
            return py::make_tuple(pair->first, pair->second);
          },
          py::arg("stepId"), py::arg("ai_target_element"), py::arg("actionParams") = py::none());
}

void bind_selenium_helper(py::module_& m) {
  using browser::SeleniumHelper;
  using Helper = SeleniumHelper;
  // dynamic_attr: a runtime built from Python keeps the logger and model
  // client objects it was given (see bind_reporting_reach).
  py::class_<Helper, std::shared_ptr<Helper>> cls(m, "SeleniumHelper", py::dynamic_attr());
  // None for suiteRuntimeId or username becomes an empty text in the context. The model client
  // argument is not passed to the helper, which gets a null pointer; bind_reporting_reach() keeps
  // the object on the Python instance instead.
  cls.def(py::init([](DriverPtr driver, py::object logger, const std::string& key, py::object suiteRuntimeId,
                       py::object /*gemini_service*/, py::object username, const std::string& execution_type) {
             // A run logger of this module is used as it is; any other
             // object is only kept, and the runtime logs to the test-suite logger.
             std::shared_ptr<reporting::ContextualLoggerAdapter> log;
             // The type is tested because a failed cast would raise and stop the construction. For
             // None or a foreign logger `log` stays null, and the helper receives that null.
             if (py::isinstance<reporting::ContextualLoggerAdapter>(logger))
               log = logger.cast<std::shared_ptr<reporting::ContextualLoggerAdapter>>();
             return std::make_shared<Helper>(std::move(driver), std::move(log), key,
                                             opt_text(suiteRuntimeId).value_or(""), nullptr,
                                             opt_text(username).value_or(""), execution_type);
           }),
           py::arg("driver"), py::arg("logger") = py::none(), py::arg("key") = "",
           py::arg("suiteRuntimeId") = py::none(), py::arg("gemini_service") = py::none(),
           py::arg("username") = py::none(), py::arg("execution_type") = browser::kReportingExecutionType)
      .def_property_readonly("driver", [](py::object self) { return step_driver(self); })
      .def_property_readonly("key", [](const Helper& h) { return h.context().key; })
      .def_property_readonly("suiteRuntimeId", [](const Helper& h) { return h.context().suiteRuntimeId; })
      .def_property_readonly("username", [](const Helper& h) { return h.context().username; })
      .def_property_readonly("execution_type", [](const Helper& h) { return h.context().execution_type; })
      .def("is_agent_mode", [](const Helper&) { return browser::detect_agent_mode(); })
      .def("get_page", [](Helper& h, const std::string& url) { nogil([&] { h.get_page(url); }); }, py::arg("url"))
      .def("close_page", [](Helper& h) { nogil([&] { h.close_page(); }); })
      .def("wait", [](Helper& h) { nogil([&] { h.wait(); }); })
      .def(
          "wait_for_element",
          [](Helper& h, py::object by, py::object value, py::object actionParams, double timeout) {
            // The locator is taken apart again, since this method takes its three fields
            // separately. `timeout` is a number of its own and not part of the locator, with 10.0
            // as the default.
            auto where = locator(by, value, actionParams);
            return nogil([&] { return h.wait_for_element(where.by, where.value, where.action_params, timeout); });
          },
          py::arg("by"), py::arg("value"), py::arg("actionParams") = py::none(), py::arg("timeout") = 10.0)
      .def(
          "element_clickable",
          [](Helper& h, const WebElement& element, double timeout) {
            return nogil([&] { return h.element_clickable(element, timeout); });
          },
          py::arg("element"), py::arg("timeout") = 10.0)
      .def(
          "element_align_color",
          [](Helper& h, const WebElement& element, const std::string& color) {
            nogil([&] { h.element_align_color(element, color); });
          },
          py::arg("element"), py::arg("color"))
      .def(
          "take_screenshot",
          [](Helper& h, const WebElement& element) { return nogil([&] { return h.take_screenshot(element); }); },
          py::arg("element"))
      .def("take_screenshot_driver", [](Helper& h) { return nogil([&] { return h.take_screenshot_driver(); }); })
      .def(
          "process_image",
          [](Helper& h, const std::string& image_url) {
            // The pair comes back as C++ values; the element and its path turn into Python objects
            // after the GIL has been retaken.
            auto [element, xpath] = nogil([&] { return h.process_image(image_url); });
            return py::make_tuple(py::cast(element), py::str(xpath));
          },
          py::arg("image_url"))
      .def(
          "type",
          [](Helper& h, py::object stepId, py::object by, py::object value, py::object step_name,
             py::object successMessage, py::object errorMessage, py::object actionParams, py::object text,
             py::kwargs) {
            // Shows the order the element steps share: id, locator, messages, then the value of
            // the step. A text of None stays absent, so the word "None" is not typed by accident.
            auto id = step_id(stepId);
            auto where = locator(by, value, actionParams);
            auto t = texts(step_name, successMessage, errorMessage);
            auto typed = opt_text(text);
            nogil([&] { h.type(id, where, t, typed); });
          },
          py::arg("stepId"), py::arg("by"), py::arg("value"), py::arg("step_name") = py::none(),
          py::arg("successMessage") = py::none(), py::arg("errorMessage") = py::none(),
          py::arg("actionParams") = py::none(), py::arg("text") = py::none());

  // click and hover take the same parameters.
  using ElementStep = void (Helper::*)(const browser::StepId&, const browser::Locator&, const browser::StepTexts&);
  // Takes the member function as a value and returns the lambda that calls it, so both steps
  // convert their arguments identically. A further step with the same C++ signature needs one more
  // entry in the loop below.
  const auto element_step = [](ElementStep op) {
    return [op](Helper& h, py::object stepId, py::object by, py::object value, py::object step_name,
                py::object successMessage, py::object errorMessage, py::object actionParams, py::kwargs) {
      auto id = step_id(stepId);
      auto where = locator(by, value, actionParams);
      auto t = texts(step_name, successMessage, errorMessage);
      nogil([&] { (h.*op)(id, where, t); });
    };
  };
  for (const auto& [name, op] : {std::pair{"click", &Helper::click}, std::pair{"hover", &Helper::hover}})
    cls.def(name, element_step(op), py::arg("stepId"), py::arg("by"), py::arg("value"),
            py::arg("step_name") = py::none(), py::arg("successMessage") = py::none(),
            py::arg("errorMessage") = py::none(), py::arg("actionParams") = py::none());

  // The suite generator writes these three like every other element step,
  // with the messages and the locator list after the step name; they take
  // what they use and accept the rest.
  auto utility = [](bool (Helper::*op)(const std::optional<std::string>&, const std::optional<std::string>&)) {
    // Unlike the steps above these return a bool to the script and take no id or messages. The
    // ignored parameters keep their names so that generated keyword calls bind, and the args and
    // kwargs take whatever follows.
    return [op](Helper& h, py::object /*stepId*/, py::object by, py::object value, py::object /*step_name*/,
                py::args, py::kwargs) {
      auto b = opt_text(by);
      auto v = opt_text(value);
      return nogil([&] { return (h.*op)(b, v); });
    };
  };
  cls.def("double_click", utility(&Helper::double_click), py::arg("stepId"), py::arg("by"), py::arg("value"),
           py::arg("step_name") = py::none())
      .def("right_click", utility(&Helper::right_click), py::arg("stepId"), py::arg("by"), py::arg("value"),
           py::arg("step_name") = py::none())
      .def("check", utility(&Helper::check), py::arg("stepId"), py::arg("by"), py::arg("value"),
           py::arg("step_name") = py::none())
      .def(
          "createAndSendTestLog",
          [](Helper& h, py::object status, py::object schedulerId, py::object projectId, py::object suiteRuntimeId,
             py::object extra_data) {
            auto s = to_json(status);
            auto sched = to_json(schedulerId), project = to_json(projectId), suite = to_json(suiteRuntimeId);
            // Two kinds of absence are kept apart: with None the optional stays empty, which is
            // not the same as a JSON null inside it.
            std::optional<Json> extra;
            if (!extra_data.is_none()) extra = to_json(extra_data);
            nogil([&] { h.createAndSendTestLog(s, sched, project, suite, extra); });
          },
          py::arg("status"), py::arg("schedulerId"), py::arg("projectId"), py::arg("suiteRuntimeId"),
          py::arg("extra_data") = py::none())
      .def(
          "createAndSendTestLogDetail",
          [](Helper& h, py::object log, py::object stepId, py::object sspath, py::object status, py::object seconds,
             py::object pageName, py::object suiteRuntimeId) {
            auto l = to_json(log), id = to_json(stepId), path = to_json(sspath), st = to_json(status),
                 page = to_json(pageName), suite = to_json(suiteRuntimeId);
            // The cast is strict about its type: a text or None in `seconds` raises here, before
            // anything has been sent.
            const double start = seconds.cast<double>();
            nogil([&] { h.createAndSendTestLogDetail(l, id, path, st, start, page, suite); });
          },
          py::arg("log"), py::arg("stepId"), py::arg("sspath"), py::arg("status"), py::arg("seconds"),
          py::arg("pageName"), py::arg("suiteRuntimeId"));
  // These add their methods to the same Python class. bind_reporting_reach() replaces __init__, so
  // it must come after the constructor defined at the top of this function.
  bind_code_steps(cls);
  bind_jmeter_steps(cls);
  bind_reading_steps(cls);
  bind_reporting_reach(cls);
  bind_form_steps(cls);
  bind_ai_steps(cls);
}

}  // namespace

// A step that sleeps must still end when its attempt is stopped: time.sleep
// becomes a sleep that the attempt's cancellation cuts short (the pending
// AttemptTimeout then fires at the next instruction). Otherwise it behaves
// as time.sleep does.
void bind_sleep(py::module_& m) {
  m.def(
      "_sleep",
      [](py::handle secs) {
        // PyFloat_AsDouble reports failure by returning -1.0 with an error set, so the value alone
        // does not tell: sleep("x") ends with Python's TypeError on the next line, while
        // sleep(-1.0) passes it and fails the test for negative lengths.
        const double seconds = PyFloat_AsDouble(secs.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // Tested on its own because every comparison with NaN is false, so it would slip past the
        // check for negative values and into the conversion to an integer duration.
        if (std::isnan(seconds)) throw py::value_error("Invalid value NaN (not a number)");
        if (seconds < 0) throw py::value_error("sleep length must be non-negative");
        constexpr double kLongest = 1e11;  // about 3,000 years, still a valid duration
        // The cap is applied before the conversion, since an infinite or huge value does not fit
        // an integer count of milliseconds. 1.5 seconds becomes 1500 ms, and infinity becomes 1e11
        // seconds, or 1e14 ms, which a 64-bit count holds easily.
        const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(std::min(seconds, kLongest)));
        // sleep_for() answers false when the sleep was cut short. The exception is set without a
        // value, so Python builds AttemptTimeout with no arguments and its __init__ supplies the
        // message. The class is looked up at the time of the call, which is why it may be defined
        // further down.
        if (!nogil([&] { return clock::sleep_for(d); })) {
          // Cut short by the attempt's deadline: the sleep itself ends the script.
          PyErr_SetNone(import_runtime_module().attr("AttemptTimeout").ptr());
          throw py::error_already_set();
        }
      },
      py::arg("secs"));
  // Replaces the function for the whole interpreter, so libraries that call time.sleep() get it
  // too. Code that ran `from time import sleep` earlier keeps the old function, so this has to
  // happen before scripts and their libraries are imported.
  py::module_::import("time").attr("sleep") = m.attr("_sleep");
  // Run in the module's own dict, so the class becomes an attribute that interrupt_thread() and
  // the sleep can look up. It derives from BaseException so that a script's `except Exception`
  // does not swallow the deadline; a bare `except:` still would.
  py::exec(R"PY(
class AttemptTimeout(BaseException):
    """The attempt's deadline (KORVANE_ATTEMPT_TIMEOUT) has passed."""
    def __init__(self, *args):
        super().__init__(*(args or ("the attempt's deadline has passed (KORVANE_ATTEMPT_TIMEOUT)",)))
)PY",
           m.attr("__dict__"));
  m.attr("AttemptTimeout").attr("__module__") = "korvane_runtime";
}

// Runs once, on the first import. The exceptions come first so that their classes exist before any
// bound call can raise, and bind_selenium_helper() comes last because its methods use the element,
// driver, parameter and logger types bound before it.
PYBIND11_EMBEDDED_MODULE(korvane_runtime, m) {
  m.doc() = "The step runtime that step scripts call.";
  register_exceptions(m);
  bind_sleep(m);
  bind_by(m);
  bind_action_parameter(m);
  bind_driver(m);
  bind_step_driver(m);
  bind_logger(m);
  bind_value_store(m);
  bind_selenium_helper(m);
}

// After the first call Python answers from sys.modules, so repeated use is cheap. The caller must
// hold the GIL.
py::module_ import_runtime_module() { return py::module_::import("korvane_runtime"); }

py::list shared_data_list() {
  // Created once and never freed: it lives as long as the interpreter.
  static py::list* list = new py::list(import_runtime_module().attr("_SharedData")());
  return *list;
}

// Makes the globals for one script run: a new dict each time, with `shared_data` as the one part
// carried over between runs. Needs the GIL.
py::dict make_namespace(const ScriptNamespace& names) {
  auto module = import_runtime_module();
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = "__main__";
  ns["seleniumHelper"] = py::cast(names.selenium_helper);
  // The helper may be null. Then `seleniumHelper`, `self` and `driver` are None and the key is an
  // empty text, so a script can still run as long as it does not use them.
  ns["shared_data_key"] = names.selenium_helper ? py::str(names.selenium_helper->key()) : py::str("");
  ns["shared_data"] = shared_data_list();
  ns["driver"] = names.selenium_helper ? step_driver(ns["seleniumHelper"]) : py::none();
  // What a suite's code step calls the runtime, so code written for a suite
  // runs unchanged in a case alone.
  ns["self"] = ns["seleniumHelper"];
  ns["By"] = module.attr("By");
  ns["ActionParameterDTO"] = module.attr("ActionParameterDTO");
  ns["suiteRuntimeId"] = names.suite_runtime_id ? py::object(py::str(*names.suite_runtime_id)) : py::none();
  ns["username"] = names.username ? py::object(py::str(*names.username)) : py::none();
  return ns;
}

// To be called on the thread that will run the script, since the two functions below address a
// thread by this number.
unsigned long current_thread_ident() { return PyThread_get_thread_ident(); }

void interrupt_thread(unsigned long ident) {
  // Meant to be called from another thread, hence the GIL is taken here. Python only marks the
  // exception as pending: the target raises it when it next executes Python code, so a thread
  // inside a C++ call gets it after that call returns.
  py::gil_scoped_acquire gil;
  PyThreadState_SetAsyncExc(ident, import_runtime_module().attr("AttemptTimeout").ptr());
}

void clear_interrupt(unsigned long ident) {
  py::gil_scoped_acquire gil;
  // A null exception removes one that is still pending. Without this, an interrupt that arrives
  // just as a script ends would be raised in whatever Python code the same thread runs next.
  PyThreadState_SetAsyncExc(ident, nullptr);
}

ScriptResult run_step_script(const std::string& script, const ScriptNamespace& names) {
  // Declared first so that it is destroyed last: `ns` and other Python objects of this function
  // drop their references while the GIL is still held.
  py::gil_scoped_acquire gil;
  py::dict ns = make_namespace(names);
  auto result = run_script(script, ns);
  // Emptying the dict also breaks the cycle between the namespace and the functions a script
  // defines, each of which refers to the namespace as its globals. The result has been taken
  // before this and does not depend on the names.
  ns.clear();  // drop the run's objects while the GIL is held
  // selenium's driver of the step holds itself in a cycle, and through its
  // executor the run's runtime, browser client and logger; only a full
  // collection frees them, and that came after hundreds of runs had piled
  // up, each heap arena keeping the high-water mark. Collected now, a run
  // leaves nothing behind.
  try {
    // An error from the collection is dropped on purpose: the script has already finished, and its
    // result must not be replaced by a failure of the tidying up.
    py::module_::import("gc").attr("collect")();
  } catch (py::error_already_set&) {
  }
  return result;
}

}  // namespace korvane::python
