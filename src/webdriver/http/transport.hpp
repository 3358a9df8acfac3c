#pragma once
// HTTP to one driver endpoint over one kept-alive connection. A driver serves
// commands one at a time per session anyway, so a single curl handle reused
// under a mutex costs nothing and saves a TCP handshake per command.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "webdriver/remote_end.hpp"

namespace korvane::webdriver {

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  /// Whole request limit. Page loads and long scripts are bounded by the
  /// session's own timeouts; this only stops a hung driver from hanging us.
  std::chrono::milliseconds request_timeout{300'000};
  /// The proxy to reach a remote end through ("http://host:port", no
  /// credentials in it); empty: direct, whatever the environment says. A
  /// driver on this machine (127.0.0.1, ::1, localhost) is always direct.
  std::string proxy;
  std::string proxy_username;
  std::string proxy_password;
};

class HttpTransport final : public RemoteEnd {
 public:
  /// `base_url` is the driver's address, for example "http://127.0.0.1:9515"
  /// or a hub's "http://host:4444/wd/hub"; a trailing slash is dropped.
  explicit HttpTransport(std::string base_url, TransportOptions options = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// One request; `body` is sent as JSON when the method is POST. Throws
  /// DriverUnreachableException when nothing came back. A failed attempt is
  /// sent once more on a fresh connection only when `may_retry` is true.
  HttpResult request(HttpMethod method, const std::string& path, std::string_view body, bool may_retry) override;

  const std::string& base_url() const override { return base_url_; }
  const TransportOptions& options() const { return options_; }

  /// Requests sent so far (each attempt counts: every one is a round trip to
  /// the driver), and the connections opened for them (each a further round
  /// trip for its handshake). Readable while requests are under way.
  std::uint64_t requests() const override { return requests_; }
  std::uint64_t connections() const override { return connections_; }

  void set_observer(Observer observer) override;
  /// The fast route sends the page reads it holds for its next call here,
  /// so they keep their order.
  void set_before_request(std::function<void()> hook) override;

 private:
  Observer observer_;
  std::function<void()> before_request_;
  std::atomic<std::uint64_t> requests_{0}, connections_{0};
  struct Handle;
  std::string base_url_;
  TransportOptions options_;
  std::mutex mutex_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace korvane::webdriver
