#pragma once
// A WebDriver session and the objects that live in it: elements, script
// results and alerts. Every call goes through Session::execute, which looks the
// command up in the command table, fills its path and decodes the answer
// (value or typed error).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

#include "webdriver/by.hpp"
#include "webdriver/capabilities.hpp"
#include "webdriver/commands.hpp"
#include "webdriver/remote_end.hpp"

namespace korvane::webdriver {

/// A route some commands take instead of the remote end (the DevTools fast
/// route of a Chromium session): it answers the commands it can serve with
/// their plain outcome and declines the rest, which then go to the remote end.
class SideRoute {
 public:
  virtual ~SideRoute() = default;
  /// The command's answer, or nullopt to send it to the remote end.
  virtual std::optional<Json> try_execute(Command command, const Json& body, std::string_view element_id,
                                          std::string_view name) = 0;
};

/// Member name of a W3C element reference object.
inline constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

/// Decodes one driver answer: the "value" member of a success, or the typed
/// exception of an error. Bodies that are not W3C JSON become
/// WebDriverException naming the HTTP status.
Json decode_response(long status, std::string_view body);

/// Standard base64 (padding optional, whitespace ignored); InvalidArgumentException on bad input.
std::vector<std::uint8_t> base64_decode(std::string_view text);
/// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

/// The connection and id of one session; shared by the driver object and every
/// element and script result taken from it, so those stay usable as long as
/// anyone holds them (commands then fail cleanly once the session is gone).
class Session {
 public:
  Session(std::shared_ptr<RemoteEnd> transport, std::string id, Json capabilities);
  ~Session();

  /// Runs one command of the table. `body` is sent for POST (null becomes {}).
  Json execute(Command command, const Json& body = nullptr, std::string_view element_id = {},
               std::string_view name = {});
  /// The same on the driver's route alone.
  Json execute_on_driver(Command command, const Json& body = nullptr, std::string_view element_id = {},
                         std::string_view name = {});

  const std::string& id() const { return id_; }
  const Json& capabilities() const { return capabilities_; }
  RemoteEnd& transport() { return *transport_; }
  const std::shared_ptr<RemoteEnd>& transport_ptr() const { return transport_; }

  /// Sends the commands the route takes over it from now on (null: none).
  void set_side_route(std::unique_ptr<SideRoute> route);
  SideRoute* side_route() const { return side_route_.get(); }

 private:
  std::shared_ptr<RemoteEnd> transport_;
  std::string id_;
  Json capabilities_;
  std::unique_ptr<SideRoute> side_route_;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

class WebElement {
 public:
  WebElement(std::shared_ptr<Session> session, std::string id) : session_(std::move(session)), id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  WebElement find_element(const By& locator) const;
  std::vector<WebElement> find_elements(const By& locator) const;

  void click() const;
  void clear() const;
  /// Types `text` into the element (a file path for a file input).
  void send_keys(std::string_view text) const;

  std::string text() const;
  std::string tag_name() const;
  /// The element's attribute as written in the page (not the live property);
  /// nullopt when absent.
  std::optional<std::string> attribute(std::string_view name) const;
  /// The live DOM property (e.g. "value" of an input after typing).
  Json property(std::string_view name) const;
  std::string css_value(std::string_view name) const;
  Rect rect() const;
  bool is_displayed() const;
  bool is_enabled() const;
  bool is_selected() const;
  std::vector<std::uint8_t> screenshot_png() const;

  /// The W3C reference object, for script arguments.
  Json reference() const;
  bool operator==(const WebElement& other) const { return id_ == other.id_; }

  Session& session() const { return *session_; }
  const std::shared_ptr<Session>& session_ptr() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
  std::string id_;
};

/// Lets a WebElement sit anywhere inside a Json script argument.
void to_json(Json& j, const WebElement& element);

/// A script's return value with element references resolvable at any depth.
class ScriptResult {
 public:
  ScriptResult(std::shared_ptr<Session> session, Json value) : session_(std::move(session)), value_(std::move(value)) {}

  /// The raw value; element references appear as W3C reference objects.
  const Json& json() const { return value_; }
  bool is_null() const { return value_.is_null(); }
  bool is_element() const;
  WebElement as_element() const;
  bool is_array() const { return value_.is_array(); }
  bool is_object() const { return value_.is_object(); }
  std::size_t size() const { return value_.size(); }
  /// A member of an array or object result; InvalidArgumentException when absent.
  ScriptResult operator[](std::size_t index) const;
  ScriptResult operator[](const std::string& key) const;
  /// Every element of an array result that is an element reference, in order.
  std::vector<WebElement> elements() const;

  template <class T>
  T get() const {
    return value_.get<T>();
  }

 private:
  std::shared_ptr<Session> session_;
  Json value_;
};

/// True when `value` is a W3C element reference object.
bool is_element_reference(const Json& value);

class Alert {
 public:
  explicit Alert(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::string text() const;
  void accept() const;
  void dismiss() const;
  void send_keys(std::string_view text) const;

 private:
  std::shared_ptr<Session> session_;
};

struct Timeouts {
  std::optional<std::chrono::milliseconds> implicit_wait;
  std::optional<std::chrono::milliseconds> page_load;
  std::optional<std::chrono::milliseconds> script;
};

}  // namespace korvane::webdriver
