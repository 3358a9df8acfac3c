#pragma once
// One DevTools connection to a page of a Chromium browser, opened straight at
// the debugger address the session's capabilities name: a command there costs
// the browser's work and one WebSocket frame each way, without the driver's
// HTTP round trip and its own checks. A thread of the connection reads every
// frame: answers go to the call waiting for them, events to the listener.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webdriver/capabilities.hpp"
#include "webdriver/errors.hpp"

namespace korvane::webdriver {

/// A DevTools command the browser refused; what() is its message.
class DevToolsError : public WebDriverException {
 public:
  DevToolsError(std::string message, int code) : WebDriverException(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

/// "host:port" of a Chromium session's own DevTools endpoint
/// (goog:chromeOptions.debuggerAddress), empty when the session names none.
std::string debugger_address(const Json& capabilities);
/// The Grid's DevTools proxy for a session ("se:cdp", a browser-wide ws://
/// endpoint), empty when the session names none.
std::string grid_devtools_url(const Json& capabilities);

class DevToolsConnection {
 public:
  /// Receives every event (method and params) on the connection's thread, in
  /// the order the browser sent them; it must not call back into the
  /// connection.
  using EventListener = std::function<void(const std::string& method, const Json& params)>;

  /// Connects to page target `target_id` (chromedriver's window handles are
  /// target ids) at `address`. `timeout` bounds the connect and every call.
  /// WebDriverException when the endpoint cannot be reached.
  DevToolsConnection(const std::string& address, const std::string& target_id,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30), EventListener listener = {});
  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  /// A browser-wide endpoint (a Grid's "se:cdp" proxy) to reach a page through.
  struct BrowserEndpoint {
    std::string url;  // ws://host:port/path
  };
  /// Connects to the browser-wide endpoint and attaches to page `target_id`:
  /// calls then go to that page and only its events reach the listener.
  DevToolsConnection(const BrowserEndpoint& browser, const std::string& target_id,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30), EventListener listener = {});

  /// Sends `method` with `params` and gives the answer's "result";
  /// DevToolsError when the browser answers with an error, TimeoutException
  /// when it does not answer within the time-out, WebDriverException once
  /// the connection has closed. Calls from several threads are allowed.
  Json call(std::string_view method, const Json& params = Json::object());
  /// The same with a time-out of its own. With `give_up`, checked whenever a
  /// frame arrives, the wait also ends (with a null answer) once it is true:
  /// an input event the page answers with a dialog is not acknowledged until
  /// the dialog closes.
  Json call(std::string_view method, const Json& params, std::chrono::milliseconds timeout,
            const std::function<bool()>& give_up = {});

  /// Sends every command at once, in order, and gives their answers in
  /// order: a driver dispatches the input events of one action so, and the
  /// page gets them as it would from the driver. The first command that
  /// fails throws as `call` does; a `give_up` that becomes true before the
  /// last answer gives an empty list.
  struct Command {
    std::string method;
    Json params;
  };
  std::vector<Json> call_all(const std::vector<Command>& commands, std::chrono::milliseconds timeout,
                             const std::function<bool()>& give_up = {});

  /// Round trips to the browser so far: each call, and each call_all (its
  /// commands go out together), is one.
  std::uint64_t round_trips() const;

  /// Whether the connection still stands (the page or browser may have gone).
  bool open() const;

 private:
  void connect(const std::string& address, const std::string& path, std::chrono::milliseconds timeout,
               EventListener listener);
  /// Queues `commands` for writing, in order, and gives their ids.
  std::vector<std::int64_t> send(const std::vector<Command>& commands);
  /// The answer to `id`, as `call` gives it; null when `give_up` ended the wait.
  Json await(std::int64_t id, std::string_view method, std::chrono::milliseconds timeout,
             const std::function<bool()>& give_up);
  /// Forgets ids whose answers nobody will collect.
  void forget(const std::vector<std::int64_t>& ids);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvane::webdriver
