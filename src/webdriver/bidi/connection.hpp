#pragma once
// One WebDriver BiDi connection: a WebSocket to the browser's "/session"
// endpoint. Commands go out as {"id", "method", "params"}; one reader thread
// takes every frame, hands answers to the call waiting for that id, and
// keeps the events in a numbered log that callers read and wait on (a
// prompt that opened, a navigation that started or finished).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webdriver/capabilities.hpp"
#include "webdriver/errors.hpp"

namespace korvane::webdriver::bidi {

/// An error answer of the browser: `code` is BiDi's error code ("no such
/// node", "no such frame", ...), what() its message.
class BidiError : public WebDriverException {
 public:
  BidiError(std::string code, std::string message)
      : WebDriverException(std::move(message)), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

struct Event {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order
  std::string method;
  Json params;
};

class Connection {
 public:
  /// Connects to `ws_url` ("ws://host:port/session"). WebDriverException
  /// when nothing answers there within `timeout`.
  Connection(const std::string& ws_url, std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Call {
    std::string method;
    Json params;
  };
  /// Why a wait for an answer may end early: checked whenever an event
  /// arrives (a prompt that opened blocks the page's answer until it closes),
  /// with the connection's lock held: it must not call the connection.
  using GiveUp = std::function<bool()>;

  /// Sends one command and waits for its result. BidiError for an error
  /// answer, TimeoutException past `timeout`, DriverUnreachableException
  /// once the connection is closed. With `give_up` true the answer is null.
  Json call(std::string_view method, const Json& params, std::chrono::milliseconds timeout,
            const GiveUp& give_up = {});
  /// Sends every command at once (one round trip) and gives the browser's
  /// whole answers in order ({"type": "success", "result"} or {"type":
  /// "error", "error", "message"}), an empty list when `give_up` ended the wait.
  std::vector<Json> exchange(const std::vector<Call>& calls, std::chrono::milliseconds timeout,
                             const GiveUp& give_up = {});
  /// The same, giving the results; the first error answer throws as `call` does.
  std::vector<Json> call_all(const std::vector<Call>& calls, std::chrono::milliseconds timeout,
                             const GiveUp& give_up = {});

  /// The number of the newest event so far (0 before any).
  std::uint64_t last_event() const;
  /// Events after `seq` that `match` accepts.
  std::vector<Event> events_since(std::uint64_t seq, const std::function<bool(const Event&)>& match) const;
  /// Waits until an event after `seq` matches, up to `timeout`; nullopt on
  /// time-out. DriverUnreachableException when the connection closes.
  std::optional<Event> wait_event(std::uint64_t seq, const std::function<bool(const Event&)>& match,
                                  std::chrono::milliseconds timeout);
  /// Called on the reader thread for every event, before it is logged; must
  /// be quick and must not call the connection.
  void on_event(std::function<void(const Event&)> listener);

  /// Batches sent (each a round trip) and connections opened.
  std::uint64_t round_trips() const;
  bool open() const;
  /// Closes the socket: every waiting call fails at once. Any thread.
  void close() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvane::webdriver::bidi
