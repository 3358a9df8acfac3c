/*
 * Gives step code a driver for the browser session the run already has: selenium's own WebDriver
 * when the selenium package is installed, otherwise the runtime's built-in driver with further
 * members added. The choice is made once per process, and every later call follows it. With
 * selenium, a Python subclass adopts the session and hands each command to an executor, which
 * looks the command up in selenium's own table, fills in the path, sends the request through the
 * runtime's client and shapes the answer for selenium's error handler. Python values are read and
 * built under the GIL, while browser requests run with it released. bind_step_driver expects the
 * module's WebElement and WebDriver classes to be registered already.
 */
#include "python/step_driver.hpp"

#include "browser/selenium_helper.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "common/python_json.hpp"
#include "python/json_values.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/web_driver.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

namespace py = pybind11;

namespace korvane::python {
namespace {

using webdriver::HttpMethod;
using webdriver::Json;
using webdriver::WebDriver;
using webdriver::WebElement;

// Shared by both drivers, so step code that calls quit() leaves the same warning whichever driver
// it was given.
constexpr const char* kQuitRefused =
    "The browser session belongs to the run: quitting it from step code is ignored";

// selenium's WebDriver on a session it did not start. start_session adopts
// the run's session instead of asking for a new one, and quit() is answered
// by the executor, which keeps the session alive.
constexpr const char* kStepDriverSource = R"PY(
from selenium.webdriver.remote.webdriver import WebDriver as _SeleniumWebDriver
from selenium.webdriver.remote.remote_connection import RemoteConnection as _RemoteConnection


def _connection(browser_name):
    name = (browser_name or "").lower()
    address = "http://127.0.0.1:9"
    try:
        if name == "chrome":
            from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
            return ChromiumRemoteConnection(address, "goog", "chrome")
        if name in ("msedge", "microsoftedge"):
            from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
            return ChromiumRemoteConnection(address, "ms", "MicrosoftEdge")
        if name == "firefox":
            from selenium.webdriver.firefox.remote_connection import FirefoxRemoteConnection
            return FirefoxRemoteConnection(address)
        if name == "safari":
            from selenium.webdriver.safari.remote_connection import SafariRemoteConnection
            return SafariRemoteConnection(address)
    except Exception:
        pass
    return _RemoteConnection(address)


def command_table(browser_name):
    """selenium's own command table for this browser: name -> (method, path)."""
    connection = _connection(browser_name)
    try:
        return {name: (route[0], route[1]) for name, route in connection._commands.items()}
    finally:
        connection.close()


class WebDriver(_SeleniumWebDriver):
    """selenium's WebDriver on the run's own browser session (named as
    selenium's own drivers are, so messages about it read the same)."""

    def __init__(self, executor, session_id, capabilities, is_remote):
        self._adopted = (session_id, capabilities)
        super().__init__(command_executor=executor)
        self._is_remote = is_remote

    def start_client(self):
        pass

    def stop_client(self):
        pass

    def start_session(self, capabilities, browser_profile=None):
        self.session_id, self.caps = self._adopted

    def quit(self):
        self.command_executor.refuse_quit()
)PY";

// ---- which driver ----------------------------------------------------------------

py::object import_or_null(const char* name) {
  // Yields a null object when the module cannot be imported, which callers test like a bool. The
  // caller holds the GIL.
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& e) {
    // ModuleNotFoundError derives from ImportError and counts as absent too. Anything else raised
    // while the module loads, such as a SyntaxError, goes on to the caller instead of passing for
    // a missing package.
    if (!e.matches(PyExc_ImportError)) throw;
    return py::object();
  }
}

// The result doubles as the mode switch: selenium's exceptions module when selenium is used, a
// null object when the built-in driver is. The environment variable is read on the first call
// only, so changing it later has no effect.
py::object& selenium_exceptions() {
  // Set once under the GIL and kept for the life of the process.
  static py::object* module = [] {
    py::object found;
    // Just the exact value "builtin" turns selenium off; unset or any other value leaves the
    // choice to what can be imported.
    if (env::get_or("KORVANE_STEP_DRIVER", "") != "builtin") {
      found = import_or_null("selenium.common.exceptions");
      // Both modules are required. If the exceptions import but the remote WebDriver does not, the
      // found module is dropped again, so the two kinds of driver are never mixed.
      if (found && !import_or_null("selenium.webdriver.remote.webdriver")) found = py::object();
    }
    if (!found)
      logging::get_logger("").info("Step code gets the built-in driver (the selenium package is not used)");
    return new py::object(found);
  }();
  return *module;
}

// Runs the Python source once in a fresh module object and keeps that module for good. The module
// is not put into sys.modules, so scripts cannot import it by name. If the source raises, for
// example on a failed import, the static stays unset and the next call tries again.
py::object step_driver_module() {
  static py::object* module = [] {
    py::module_ m = py::module_::import("types").attr("ModuleType")("korvane_step_driver");
    py::dict ns = m.attr("__dict__");
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(kStepDriverSource, ns);
    return new py::object(m);
  }();
  return *module;
}

// ---- selenium's command executor ----------------------------------------------

struct Route {
  // Stays Get for a method the client cannot send, so `supported` has to be checked before this is
  // used.
  HttpMethod method = HttpMethod::Get;
  std::string path;  // selenium's template: "/session/$sessionId/element/$id/click"
  // False when the table names a method other than GET, POST or DELETE; execute() then raises
  // instead of sending.
  bool supported = true;
  // Marks the command that would close the session, which execute() answers itself without a
  // request.
  bool ends_session = false;
};
using RouteTable = std::unordered_map<std::string, Route>;

// The table comes from the installed selenium, so command names and paths match the package that
// will use them. It is shared as const, so the executors for one browser name hold the same table.
// An empty name is allowed and gets the plain remote table.
std::shared_ptr<const RouteTable> routes_for(const std::string& browser_name) {
  // Read once per browser name from the installed package; used under the GIL.
  static std::map<std::string, std::shared_ptr<const RouteTable>> cache;
  if (auto it = cache.find(browser_name); it != cache.end()) return it->second;
  auto table = std::make_shared<RouteTable>();
  // The connection made on the Python side is only read for its command table and then closed; no
  // command is sent through it.
  py::dict commands = step_driver_module().attr("command_table")(browser_name);
  for (auto [name, route] : commands) {
    Route r;
    const auto method = py::str(route.cast<py::tuple>()[0]).cast<std::string>();
    r.path = py::str(route.cast<py::tuple>()[1]).cast<std::string>();
    if (method == "GET") {
      r.method = HttpMethod::Get;
    } else if (method == "POST") {
      r.method = HttpMethod::Post;
    } else if (method == "DELETE") {
      r.method = HttpMethod::Delete;
    } else {
      r.supported = false;
    }
    // Method and whole path must both match. DELETE on "/session/$sessionId/cookie" is an ordinary
    // command and is sent, while DELETE on the bare session path is held back.
    r.ends_session = r.method == HttpMethod::Delete && r.path == "/session/$sessionId";
    (*table)[py::str(name).cast<std::string>()] = std::move(r);
  }
  return cache[browser_name] = table;
}

// ASCII letters, digits and underscore, whatever the locale. A slash therefore ends a
// placeholder's name.
bool path_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Fills "$name" words from the parameters, each percent-encoded as one path
// segment so that no value can reach another endpoint. A missing value is a
// KeyError, as selenium's own executor raises.
std::string fill_route(const std::string& path, const py::dict& params) {
  // With sessionId "ab" and id "e1", "/session/$sessionId/element/$id/click" becomes
  // "/session/ab/element/e1/click". The scan moves over the template only, so a "$" inside an
  // inserted value is not expanded again.
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '$') {
      out.push_back(path[i++]);
      continue;
    }
    std::size_t end = i + 1;
    while (end < path.size() && path_word_char(path[end])) ++end;
    // For "$id/click", i is at the "$" and end at the "/", three further on, so two characters are
    // taken: "id".
    const std::string name = path.substr(i + 1, end - i - 1);
    if (!params.contains(name)) throw py::key_error(name);
    const std::string value = py::str(params[py::str(name)]).cast<std::string>();
    out += webdriver::fill_path("{v}", {{"v", value}});
    i = end;
  }
  return out;
}

// An error answer whose message is empty (WebKit's driver sends them) gets
// its code as the message, so that str() of the exception selenium raises
// says what went wrong instead of "Message: " alone.
std::string with_error_message(const std::string& body) {
  // Works on a copy and hands back the original text whenever it does not have the expected error
  // shape. The depth check comes before the parse, so an overly nested body is never turned into a
  // Json value.
  if (python_json::nested_deeper_than(body)) return body;
  // With exceptions switched off, text that is not JSON gives a discarded value, which the next
  // line turns away.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) return body;
  Json& value = parsed["value"];
  if (!value.is_object() || !value.contains("error") || !value["error"].is_string()) return body;
  if (value.contains("message") && value["message"].is_string() && !value["message"].get<std::string>().empty())
    return body;
  // Reached when the message is empty, missing or not a string. For example, error "no such
  // element" with message "" ends up with "no such element" as both.
  value["message"] = value["error"];
  // The replace handler puts a substitute character in place of invalid UTF-8; the default handler
  // would throw here and hide the driver's error.
  return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What selenium's own executor hands its error handler: errors as the status
// with the body's text, answers as the parsed body with a "value" member.
py::dict answer(const webdriver::HttpResult& result) {
  // Needs the GIL, as it builds Python objects. There are four outcomes: an HTTP error, an answer
  // nested too deeply, a body that is not a JSON object, and a normal answer.
  py::dict out;
  if (result.status >= 400) {
    out["status"] = result.status;
    // The value is the body as text, not a parsed dict.
    out["value"] = py::str(with_error_message(result.body));
    return out;
  }
  if (python_json::nested_deeper_than(result.body)) {
    out["status"] = 13;
    out["value"] = py::str("the driver's answer nests deeper than " + std::to_string(python_json::kMaxDepth) +
                           " levels");
    return out;
  }
  Json body = Json::parse(result.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    // A plain-text body is passed on without its trailing whitespace. Statuses from 400 up have
    // already returned, so the 13 below is for redirects: 200 gives 0 and 302 gives 13.
    std::string text = result.body;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    out["status"] = result.status < 300 ? 0 : 13;  // selenium's success and unknown-error codes
    out["value"] = py::str(text);
    return out;
  }
  py::dict parsed(from_json(nullptr, body));
  // A body such as {} still gets a "value" key, set to None, so a reader of that key does not
  // fail.
  if (!parsed.contains("value")) parsed["value"] = py::none();
  return parsed;
}

// Recognises the driver by the browser name "MiniBrowser" in the session's capabilities. The
// is_object() test has to come first, because value() throws on any other kind of JSON.
bool webkitgtk(const webdriver::Session& session) {
  const Json& caps = session.capabilities();
  return caps.is_object() && caps.value("browserName", "") == "MiniBrowser";
}

// WebKitGTK's driver answers Delete All Cookies before the browser has
// deleted them, so a read right after it may still find one (one round in
// six under load). Step code may rely on what the command promises: after
// it on that driver, the cookies are read until none is left, for two
// seconds at most (a page that keeps setting one gets it back anyway).
void await_cookies_deleted(webdriver::Session& session) {
  // May block for a while, so call it with the GIL released, as both callers do. On other drivers
  // it returns without sending anything.
  if (!webkitgtk(session)) return;
  const std::string path = "/session/" + webdriver::fill_path("{v}", {{"v", session.id()}}) + "/cookie";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto result = session.transport().request(HttpMethod::Get, path, "", true);
    const Json left = webdriver::decode_response(result.status, result.body);
    // The deadline is looked at only after a read, so at least one read is made and a slow answer
    // can carry the wait past two seconds. Running out of time is not an error. An answer that is
    // not a list also ends the wait.
    if (!left.is_array() || left.empty() || std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Stands where selenium expects its command executor: the selenium driver calls execute() for each
// command. Its members are shared handles, so it keeps the driver, session and route table in use
// for as long as Python holds it.
class StepCommandExecutor {
 public:
  // session_ is read from the member driver_, since the parameter has been moved from by then.
  // This relies on driver_ being declared before session_, because members are initialised in
  // declaration order. The driver must not be null.
  StepCommandExecutor(browser::DriverPtr driver, std::shared_ptr<reporting::ContextualLoggerAdapter> logger,
                      std::shared_ptr<const RouteTable> routes)
      : driver_(std::move(driver)), session_(driver_->session_ptr()), logger_(std::move(logger)),
        routes_(std::move(routes)) {}

  py::dict execute(const std::string& command, py::object params_object) {
    const auto it = routes_->find(command);
    if (it == routes_->end()) throw py::key_error(command);
    const Route& route = it->second;
    // Caught here as well as in the Python class's quit(), so running the quit command directly
    // through execute() does not end the run's session either.
    if (route.ends_session) {
      refuse_quit();
      py::dict out;
      out["value"] = py::none();
      return out;
    }
    if (!route.supported) throw webdriver::UnknownMethodException("unsupported HTTP method for " + command);
    const py::dict params = params_object.is_none() ? py::dict() : py::dict(params_object);
    if (command == "elementScreenshot" && params.contains("id") && webkitgtk()) {
      return element_screenshot(py::str(params["id"]).cast<std::string>());
    }
    const std::string path = fill_route(route.path, params);
    std::string body;
    if (route.method == HttpMethod::Post) {
      // Starts as an object, so a POST without parameters sends "{}". GET and DELETE send an empty
      // body.
      Json json = Json::object();
      for (auto [key, value] : params) {
        std::string name = py::str(key).cast<std::string>();
        // Only sessionId is left out. Other values used in the path stay in the body too: a click
        // on element "e1" also posts {"id": "e1"}.
        if (name != "sessionId") json[name] = to_driver_json(value);
      }
      if (command == "sendKeysToElement" && webkitgtk()) line_feeds_as_enter(json);
      body = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    webdriver::HttpResult result;
    {
      // Path and body are complete by now because building them reads Python objects. From here to
      // the end of the block other Python threads can run, and nothing inside may touch a Python
      // object.
      py::gil_scoped_release release;
      result = session_->transport().request(route.method, path, body, route.method == HttpMethod::Get);
      if (command == "deleteAllCookies" && result.status < 300) await_cookies_deleted(*session_);
    }
    return answer(result);
  }

  // A line feed is the Enter key to chromedriver, a character to WebKit's
  // driver (which then submits nothing): Enter (U+E007) acts alike on both.
  static void line_feeds_as_enter(Json& body) {
    // Turns "a\nb" into "a", U+E007, "b"; the key takes three bytes in UTF-8. Going byte by byte
    // is sound, since the byte of a line feed never occurs inside a longer UTF-8 character.
    const auto swap = [](Json& text) {
      if (!text.is_string()) return;
      std::string out;
      for (const char c : text.get<std::string>()) out += c == '\n' ? std::string("\xee\x80\x87") : std::string(1, c);
      text = out;
    };
    // The keys may come as one "text" string, as a "value" list of strings, or as both, so each
    // form is converted.
    if (body.contains("text")) swap(body["text"]);
    if (body.contains("value") && body["value"].is_array())
      for (auto& v : body["value"]) swap(v);
  }

  // Where the driver's own element screenshot is unusable (WebKitGTK's
  // comes back black), the client's answer stands in for it, errors as the
  // driver would send them.
  bool webkitgtk() const { return python::webkitgtk(*session_); }
  // Puts the client's outcome into an HttpResult, so that answer() treats it like a reply from the
  // driver and selenium raises its usual exceptions.
  py::dict element_screenshot(const std::string& id) const {
    webdriver::HttpResult result;
    {
      py::gil_scoped_release release;
      try {
        const auto png = WebElement(session_, id).screenshot_png();
        result.status = 200;
        result.body =
            Json{{"value", webdriver::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()))}}
                .dump();
      } catch (const webdriver::WebDriverException& e) {
        result.status = e.http_status();
        result.body = Json{{"value", {{"error", std::string(e.error())}, {"message", e.what()}, {"stacktrace", ""}}}}.dump();
      }
    }
    return answer(result);
  }

  // Must be called with the GIL held, as it releases it for the log call. It returns normally, so
  // quit() in step code looks as if it had worked.
  void refuse_quit() const {
    py::gil_scoped_release release;
    logger_->warning(kQuitRefused);
  }

  const std::shared_ptr<webdriver::Session>& session() const { return session_; }
  const browser::DriverPtr& driver() const { return driver_; }

 private:
  browser::DriverPtr driver_;
  std::shared_ptr<webdriver::Session> session_;
  std::shared_ptr<reporting::ContextualLoggerAdapter> logger_;
  std::shared_ptr<const RouteTable> routes_;
};

// The executor of a step's selenium driver; TypeError for anything else.
const StepCommandExecutor& executor_of(py::handle driver) {
  // An object without a command_executor gives None here and so ends in the TypeError below, not
  // in an AttributeError.
  py::object executor = driver.is_none() ? py::none() : py::getattr(driver, "command_executor", py::none());
  if (!py::isinstance<StepCommandExecutor>(executor)) throw py::type_error("not a step's selenium driver");
  // The reference points into the Python-owned executor and is valid only while something,
  // normally the driver, still holds that object. Callers use it at once and do not store it.
  return executor.cast<const StepCommandExecutor&>();
}

// Makes a new Python driver on each call; step_driver() is what keeps one per session. The helper
// must have a driver.
py::object selenium_driver(const browser::SeleniumHelper& helper) {
  const auto& driver = helper.driver();
  const Json& caps = driver->capabilities();
  const auto name = caps.find("browserName");
  // A missing or non-string name becomes "", which matches no browser on the Python side and so
  // selects the generic remote commands.
  const std::string browser = name != caps.end() && name->is_string() ? name->get<std::string>() : "";
  py::object executor = py::cast(StepCommandExecutor(driver, helper.context().logger, routes_for(browser)));
  // The Python class stores session id and capabilities before calling selenium's constructor,
  // because that constructor calls start_session, which reads them. A negative driver_pid() makes
  // the driver count as remote.
  return step_driver_module().attr("WebDriver")(executor, driver->session_id(), from_json(nullptr, caps),
                                                    driver->driver_pid() < 0);
}

// ---- the built-in driver's further members -----------------------------------------

template <class F>
auto nogil(F&& f) {
  // The caller holds the GIL, and f must not touch Python objects. The GIL is taken back when the
  // scope ends, also when f throws, so the result can be converted to Python right after.
  py::gil_scoped_release release;
  return f();
}

py::bytes bytes_of(const std::vector<std::uint8_t>& data) {
  return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// Uses Python's base64 module and therefore needs the GIL; callers take the screenshot without it
// first.
py::str base64_of(const std::vector<std::uint8_t>& data) {
  return py::module_::import("base64").attr("b64encode")(bytes_of(data)).attr("decode")("ascii");
}

// Replaces an existing file. A file that cannot be opened gives false instead of an exception,
// because writing to a failed stream does nothing. Callers pass the screenshot call as an
// argument, so if that throws, the file has not been touched.
bool write_file(const std::string& filename, const std::vector<std::uint8_t>& data) {
  std::ofstream out(filename, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Commands the client's table does not carry (cookies), sent as they are.
Json session_command(const WebDriver& d, HttpMethod method, const std::string& tail, const Json& body = nullptr) {
  // Uses no Python objects, so callers run it inside nogil. The body counts only for POST, where a
  // null one is sent as "{}".
  auto& session = d.session();
  const std::string path = "/session/" + webdriver::fill_path("{v}", {{"v", session.id()}}) + tail;
  const std::string text = method == HttpMethod::Post ? (body.is_null() ? Json::object() : body).dump() : "";
  const auto result = session.transport().request(method, path, text, method == HttpMethod::Get);
  return webdriver::decode_response(result.status, result.body);
}

// The name is encoded as a single path segment, so a cookie name containing a slash still
// addresses that one cookie.
std::string cookie_path(const std::string& name) { return "/cookie/" + webdriver::fill_path("{v}", {{"v", name}}); }

// Rounds to the nearest millisecond instead of cutting off: 2.5 gives 2500, 0.0006 gives 1 and
// 0.0004 gives 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

py::dict size_dict(const webdriver::Rect& r) {
  py::dict d;
  d["height"] = r.height, d["width"] = r.width;
  return d;
}

py::dict point_dict(const webdriver::Rect& r) {
  py::dict d;
  d["x"] = r.x, d["y"] = r.y;
  return d;
}

// Adds members to the class already registered in the module, so WebElement must exist there. Each
// property asks for the rectangle or the image again when read; nothing is remembered between
// reads.
void complete_builtin_element(py::module_& m) {
  auto element = py::reinterpret_borrow<py::class_<WebElement>>(m.attr("WebElement"));
  element.def_property_readonly("size", [](const WebElement& e) { return size_dict(nogil([&] { return e.rect(); })); })
      .def_property_readonly("location",
                             [](const WebElement& e) { return point_dict(nogil([&] { return e.rect(); })); })
      .def_property_readonly("screenshot_as_png",
                             [](const WebElement& e) { return bytes_of(nogil([&] { return e.screenshot_png(); })); })
      .def_property_readonly("screenshot_as_base64",
                             [](const WebElement& e) { return base64_of(nogil([&] { return e.screenshot_png(); })); })
      .def(
          "screenshot",
          [](const WebElement& e, const std::string& filename) {
            // Screenshot and file writing both happen without the GIL, so a slow disk does not
            // hold up other Python threads.
            return nogil([&] { return write_file(filename, e.screenshot_png()); });
          },
          py::arg("filename"));
}

void complete_builtin_driver(py::module_& m) {
  // The holder type named here has to be the one WebDriver was registered with.
  auto driver = py::reinterpret_borrow<py::class_<WebDriver, browser::DriverPtr>>(m.attr("WebDriver"));
  // Makes the three timeout setters from one body; the member pointer says which field to fill.
  // implicitly_wait(2.5) puts 2500 ms into implicit_wait and leaves the other fields as Timeouts
  // creates them.
  const auto timeout = [](std::optional<std::chrono::milliseconds> webdriver::Timeouts::*field) {
    return [field](const WebDriver& d, double seconds) {
      webdriver::Timeouts t;
      t.*field = millis(seconds);
      nogil([&] { d.set_timeouts(t); });
    };
  };
  driver.def("implicitly_wait", timeout(&webdriver::Timeouts::implicit_wait), py::arg("time_to_wait"))
      .def("set_page_load_timeout", timeout(&webdriver::Timeouts::page_load), py::arg("time_to_wait"))
      .def("set_script_timeout", timeout(&webdriver::Timeouts::script), py::arg("time_to_wait"))
      .def("get_cookies",
           [](const WebDriver& d) { return from_json(nullptr, nogil([&] { return session_command(d, HttpMethod::Get, "/cookie"); })); })
      .def(
          "get_cookie",
          [](const WebDriver& d, const std::string& name) -> py::object {
            // Only a missing cookie becomes None; any other driver error still reaches the script.
            try {
              return from_json(nullptr, nogil([&] { return session_command(d, HttpMethod::Get, cookie_path(name)); }));
            } catch (const webdriver::NoSuchCookieException&) {
              return py::none();
            }
          },
          py::arg("name"))
      .def(
          "add_cookie",
          [](const WebDriver& d, py::dict cookie) {
            // The dict is converted before the GIL is released, since reading it needs the
            // interpreter.
            const Json body{{"cookie", to_driver_json(cookie)}};
            nogil([&] { session_command(d, HttpMethod::Post, "/cookie", body); });
          },
          py::arg("cookie_dict"))
      .def(
          "delete_cookie",
          [](const WebDriver& d, const std::string& name) {
            nogil([&] { session_command(d, HttpMethod::Delete, cookie_path(name)); });
          },
          py::arg("name"))
      .def("delete_all_cookies",
           [](const WebDriver& d) {
             nogil([&] {
               session_command(d, HttpMethod::Delete, "/cookie");
               await_cookies_deleted(d.session());
             });
           })
      .def("get_window_size", [](const WebDriver& d) { return size_dict(nogil([&] { return d.window_rect(); })); })
      .def("get_window_position", [](const WebDriver& d) { return point_dict(nogil([&] { return d.window_rect(); })); })
      .def("get_window_rect",
           [](const WebDriver& d) {
             // One request supplies all four numbers, so position and size belong to the same
             // moment, which separate calls for each could not promise.
             auto r = nogil([&] { return d.window_rect(); });
             py::dict out = point_dict(r);
             out["width"] = r.width, out["height"] = r.height;
             return out;
           })
      .def(
          "set_window_size",
          [](const WebDriver& d, int width, int height) { nogil([&] { d.set_window_size(width, height); }); },
          py::arg("width"), py::arg("height"))
      .def("get_screenshot_as_base64",
           [](const WebDriver& d) { return base64_of(nogil([&] { return d.screenshot_png(); })); })
      .def(
          "get_screenshot_as_file",
          [](const WebDriver& d, const std::string& filename) {
            return nogil([&] { return write_file(filename, d.screenshot_png()); });
          },
          py::arg("filename"))
      .def(
          "save_screenshot",
          [](const WebDriver& d, const std::string& filename) {
            return nogil([&] { return write_file(filename, d.screenshot_png()); });
          },
          py::arg("filename"))
      .def("execute_async_script",
           [](const WebDriver& d, const std::string& script, py::args args) {
             // Arguments are converted before the GIL is released and the result after it is back;
             // only the script's run in the browser is GIL-free.
             Json arguments = to_driver_json(args);
             auto result = nogil([&] { return d.execute_async_script(script, arguments); });
             return from_json(d.session_ptr(), result.json());
           })
      .def_property_readonly("capabilities", [](const WebDriver& d) { return from_json(nullptr, d.capabilities()); })
      .def_property_readonly("name",
                             [](const WebDriver& d) {
                               const auto it = d.capabilities().find("browserName");
                               return it != d.capabilities().end() && it->is_string() ? it->get<std::string>()
                                                                                      : std::string();
                             })
      .def("quit", [](const WebDriver&) { nogil([] { logging::get_logger("testsuite").warning(kQuitRefused); }); });
}

}  // namespace

// The first call settles the choice for the whole process. The caller holds the GIL.
bool selenium_step_driver() { return static_cast<bool>(selenium_exceptions()); }

// Null when the built-in driver is in use or the installed selenium has no such class, so callers
// have to test the result before using it.
py::object selenium_error_class(const char* name) {
  const py::object& module = selenium_exceptions();
  if (!module || !py::hasattr(module, name)) return py::object();
  return module.attr(name);
}

// Call it after WebElement and WebDriver have been added to the module, as it looks both up there.
// The built-in members are added in either mode; the conversions below need selenium and are
// skipped without it.
void bind_step_driver(py::module_& m) {
  py::class_<StepCommandExecutor>(m, "_StepCommandExecutor",
                                  "selenium's command executor on the run's session, through the runtime's client.")
      .def("execute", &StepCommandExecutor::execute, py::arg("command"), py::arg("params") = py::none())
      .def("refuse_quit", &StepCommandExecutor::refuse_quit)
      .def("close", [](const StepCommandExecutor&) {});

  complete_builtin_element(m);
  complete_builtin_driver(m);
  if (!selenium_step_driver()) return;

  // The runtime's own elements pass wherever selenium checks for its
  // WebElement (ActionChains, expected conditions, script arguments) ...
  py::module_::import("selenium.webdriver.remote.webelement").attr("WebElement").attr("register")(m.attr("WebElement"));
  // ... and selenium's elements and driver of a step pass wherever the
  // runtime's operations take an element or a driver.
  auto element = py::reinterpret_borrow<py::class_<WebElement>>(m.attr("WebElement"));
  // Builds the runtime's element from the selenium element's id and the session of its parent
  // driver. An object without a parent ends in executor_of()'s TypeError.
  element.def(py::init([](py::object other) {
                const auto& executor = executor_of(py::getattr(other, "parent", py::none()));
                return WebElement(executor.session(), py::str(other.attr("id")).cast<std::string>());
              }),
              py::arg("element"));
  // Any Python object may be tried here. When the constructor above raises, pybind11 drops that
  // error and reports an ordinary argument mismatch.
  py::implicitly_convertible<py::object, WebElement>();
  auto driver = py::reinterpret_borrow<py::class_<WebDriver, browser::DriverPtr>>(m.attr("WebDriver"));
  // Hands back the driver the executor already holds, so the converted object drives the same
  // session instead of a second one.
  driver.def(py::init([](py::object other) { return executor_of(other).driver(); }), py::arg("driver"));
  py::implicitly_convertible<py::object, WebDriver>();
}

// Gives None while the helper has no driver. The caller holds the GIL.
py::object step_driver(py::handle helper_object) {
  const auto& helper = helper_object.cast<const browser::SeleniumHelper&>();
  const auto& driver = helper.driver();
  if (!driver) return py::none();
  if (!selenium_step_driver()) return py::cast(driver);
  // One selenium driver per session, kept on the runtime object.
  py::dict kept = helper_object.attr("__dict__");
  // The driver's address tells whether the kept object still fits: if the helper has moved to
  // another driver, the numbers differ and a new selenium driver is made. The kept one's executor
  // holds its own DriverPtr, so that address is not reused while it is kept.
  const py::int_ of(reinterpret_cast<std::uintptr_t>(driver.get()));
  if (kept.contains("_step_driver") && py::object(kept["_step_driver_of"]).equal(of)) return kept["_step_driver"];
  py::object made = selenium_driver(helper);
  // Stored only after construction has succeeded, so a failure leaves the earlier entries as they
  // were and the next call tries again.
  kept["_step_driver"] = made;
  kept["_step_driver_of"] = of;
  return made;
}

}  // namespace korvane::python
