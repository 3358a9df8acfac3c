#pragma once
// A W3C remote end inside this process for a browser that speaks WebDriver
// BiDi itself (Firefox): each W3C request (method, path, JSON body) is
// answered by BiDi commands over one WebSocket, with the W3C semantics BiDi
// leaves to its client (the click's hit test, typing, visible text,
// displayedness, time-outs, prompt handling) built here. The session, its
// elements and selenium's own client in step code speak W3C to it as to a
// driver program over HTTP; no driver program runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "webdriver/capabilities.hpp"
#include "webdriver/remote_end.hpp"

namespace korvane::webdriver::bidi {

class Driver;

class BidiRemoteEnd final : public RemoteEnd, public std::enable_shared_from_this<BidiRemoteEnd> {
 public:
  /// Connects to the browser's BiDi endpoint, "ws://127.0.0.1:PORT" as the
  /// browser printed it ("/session" is added). DriverUnreachableException
  /// when nothing answers there within `timeout`.
  static std::shared_ptr<BidiRemoteEnd> connect(const std::string& ws_url, std::chrono::milliseconds timeout);
  ~BidiRemoteEnd() override;
  BidiRemoteEnd(const BidiRemoteEnd&) = delete;
  BidiRemoteEnd& operator=(const BidiRemoteEnd&) = delete;

  /// One W3C command: "/session" to open the session, "/session/{id}/..."
  /// for the rest. Errors come back as W3C error answers with their HTTP
  /// status; DriverUnreachableException once the browser is gone.
  HttpResult request(HttpMethod method, const std::string& path, std::string_view body, bool may_retry) override;

  const std::string& base_url() const override { return url_; }
  /// BiDi commands sent (several sent together before any answer count once).
  std::uint64_t requests() const override;
  std::uint64_t connections() const override { return 1; }
  void set_observer(Observer observer) override;
  void set_before_request(std::function<void()> hook) override;

  /// Folds for a step (as the fast route folds them on Chromium): a find of
  /// one element (a W3C find body) with `then` done to it in the same call
  /// to the page; answers the W3C element reference and whether `then`
  /// happened. Errors as the W3C find gives them.
  Json find_then(const Json& locator_body, const AfterFind& then, bool& done);
  /// The window's title, read with the next call to the page (a find_then)
  /// or before any other command; calling the result gives it.
  std::function<std::string()> title_with_next_call();

  /// Closes the connection: a command blocked on the browser fails at once,
  /// and every later one. Any thread.
  void close() noexcept;

 private:
  explicit BidiRemoteEnd(std::string url, std::unique_ptr<Driver> driver);

  std::string url_;
  std::unique_ptr<Driver> driver_;
  std::mutex mutex_;  // one command at a time, as a driver serves a session
  Observer observer_;
  std::function<void()> before_request_;
};

}  // namespace korvane::webdriver::bidi
