#pragma once
// What a session talks to: a W3C remote end, asked in the W3C wire form
// (method, path below the session's base address, JSON body) and answering
// in it (HTTP status, JSON body). A driver program or hub over HTTP is one
// (http/transport.hpp); a driver inside this process that serves the same
// table over another protocol is another. Everything above, selenium's own
// WebDriver in step code included, speaks only this form, so it works the
// same on either.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "webdriver/commands.hpp"

namespace korvane::webdriver {

struct HttpResult {
  long status = 0;
  std::string body;
};

class RemoteEnd {
 public:
  virtual ~RemoteEnd() = default;

  /// One command; `body` is JSON when the method is POST. Throws
  /// DriverUnreachableException when nothing came back. A failed attempt is
  /// sent once more only when `may_retry` is true.
  virtual HttpResult request(HttpMethod method, const std::string& path, std::string_view body, bool may_retry) = 0;

  /// The address sessions are opened at ("http://127.0.0.1:9515", a hub's
  /// "http://host:4444/wd/hub", or a name for a remote end in this process).
  virtual const std::string& base_url() const = 0;

  /// Requests sent so far (each a round trip to the remote end), and the
  /// connections opened for them (each a further round trip). Readable while
  /// requests are under way.
  virtual std::uint64_t requests() const = 0;
  virtual std::uint64_t connections() const = 0;

  /// Told of every request that got an answer (method, path, body, status),
  /// whoever sent it, while the remote end's lock is held: it must be quick
  /// and must not send requests itself.
  using Observer = std::function<void(HttpMethod, const std::string& path, std::string_view body, long status)>;
  virtual void set_observer(Observer observer) = 0;
  /// Called before every request, whoever sends it, with the lock held: it
  /// must not send requests itself.
  virtual void set_before_request(std::function<void()> hook) = 0;
};

}  // namespace korvane::webdriver
