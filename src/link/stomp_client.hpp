#pragma once
// The backend link: one WebSocket (ws:// or wss://) carrying STOMP frames.
// Everything here runs on the event loop thread that owns the client; the
// WebSocket is touched by nothing else. Every failure names the phase where
// it broke ("url", "resolve", "connect", "tls handshake", "handshake",
// "write", "read", "close"), and closing the connection ends every pending
// wait (listener, waiters on the listener, the CONNECT answer) with one error.

#include "link/stomp_protocol.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::link {

/// A failure of the link, prefixed with its phase: "read: end of stream".
class LinkError : public std::runtime_error {
 public:
  LinkError(std::string phase, const std::string& what, boost::system::error_code code = {});
  const std::string& phase() const { return phase_; }
  const boost::system::error_code& code() const { return code_; }

 private:
  std::string phase_;
  boost::system::error_code code_;
};

/// The application side that single test-case requests reach.
class DesktopAppRef {
 public:
  virtual ~DesktopAppRef() = default;
  virtual boost::asio::awaitable<void> handle_test_case_execution_request(const Json& message) = 0;
};

class StompOverWebSocketClient {
 public:
  using AppCallback = std::function<boost::asio::awaitable<void>(const Json& message)>;

  static constexpr std::size_t kDefaultMaxMessageSize = 64u << 20;  // suite requests can be megabytes
  static constexpr std::size_t kDefaultInboxLimit = 16u << 20;

  explicit StompOverWebSocketClient(boost::asio::any_io_executor executor,
                                    std::optional<std::string> websocket_url = std::nullopt, std::string api_key = {},
                                    AppCallback app_callback = {});
  ~StompOverWebSocketClient();
  StompOverWebSocketClient(const StompOverWebSocketClient&) = delete;
  StompOverWebSocketClient& operator=(const StompOverWebSocketClient&) = delete;

  void set_app_callback(AppCallback app_callback);
  /// The application that single test-case requests go to (not owned).
  void set_desktop_app(DesktopAppRef* app);
  /// Messages larger than this are dropped (logged) and the link stays up.
  void set_max_message_size(std::size_t bytes);
  /// Reading pauses while the messages read but not yet handled hold this
  /// many bytes or more (so at most one message more is ever held).
  void set_inbox_limit(std::size_t bytes);
  /// The idle time-out of the links opened from now on instead of the
  /// setting's (KORVANE_LINK_IDLE_SECONDS, scaled); nothing turns it off.
  void set_idle_timeout(std::optional<std::chrono::milliseconds> idle);

  /// Opens the WebSocket, performs the STOMP handshake, subscribes and starts
  /// the listener. True on success; false on any failure (logged), never throws.
  boost::asio::awaitable<bool> connect_and_listen();
  /// Dispatches the body of one MESSAGE frame; failures are logged, never thrown.
  boost::asio::awaitable<void> on_message(const std::string& body);
  /// One SEND to "/ws/hello" when connected; nothing at all otherwise. A failed send throws LinkError.
  boost::asio::awaitable<void> send_message_to_java(const Json& value);
  /// Safe in every state; never throws.
  boost::asio::awaitable<void> disconnect();

  bool is_connected() const { return is_connected_; }
  /// Bytes of the MESSAGE bodies read but not handled yet.
  std::size_t inbox_bytes() const { return inbox_bytes_; }
  bool has_listener() const { return listener_started_; }
  /// Returns once the listener has ended (at once when it already has or never started).
  boost::asio::awaitable<void> wait_for_listener();
  /// Stops the listener (a user interrupt): a message being handled finishes
  /// first, nothing further is read.
  void stop_listener();
  /// Ends a connection attempt in progress (a user interrupt): connect_and_listen
  /// then returns false without an error line.
  void abort_connect();

  const std::string& api_key() const { return api_key_; }
  const std::optional<std::string>& websocket_url() const { return websocket_url_; }

  struct Connection;

 private:
  boost::asio::awaitable<void> listen();
  boost::asio::awaitable<void> read_frames(std::shared_ptr<Connection> conn);
  boost::asio::awaitable<void> write_frame(const std::string& frame);
  boost::asio::awaitable<void> acquire_write_gate();
  void release_write_gate();
  /// The closing handshake, one writer at a time; a peer that does not
  /// answer it within `limit` has the connection dropped. A stopped
  /// listener's reading ends so (a short limit), so the backend learns that
  /// the agent left.
  boost::asio::awaitable<void> close_within(std::shared_ptr<Connection> conn, std::chrono::milliseconds limit);
  void end_reading(const std::shared_ptr<Connection>& conn);
  boost::asio::awaitable<void> send_heart_beats(std::shared_ptr<Connection> conn, std::chrono::milliseconds every);
  boost::asio::awaitable<void> close_connection();
  void finish_listener();
  std::string redact(std::string text) const;

  boost::asio::any_io_executor executor_;
  std::optional<std::string> websocket_url_;
  std::string api_key_;
  AppCallback app_callback_;
  DesktopAppRef* desktop_app_ = nullptr;
  std::size_t max_message_size_ = kDefaultMaxMessageSize;
  std::size_t inbox_limit_ = kDefaultInboxLimit;
  std::optional<std::optional<std::chrono::milliseconds>> idle_timeout_override_;
  std::optional<std::chrono::milliseconds> idle_timeout_;

  std::shared_ptr<void> tls_context_;  // outlives the TLS stream that uses it
  std::shared_ptr<Connection> websocket_;
  bool is_connected_ = false;
  bool listener_started_ = false;
  bool listener_done_ = false;
  bool stop_requested_ = false;
  bool connect_aborted_ = false;
  bool handling_message_ = false;
  boost::asio::steady_timer listener_done_signal_;

  // MESSAGE bodies read but not handled yet (empty: a message over the size
  // limit, dropped), and what ended the reader.
  struct Inbound {
    std::optional<std::string> body;
  };
  std::deque<Inbound> inbox_;
  std::size_t inbox_bytes_ = 0;
  boost::asio::steady_timer inbox_signal_;
  boost::asio::steady_timer reader_room_signal_;  // the paused reader waits here for room
  bool reader_done_ = true;
  bool listener_ending_ = false;
  bool closed_abnormally_ = false;
  bool peer_silent_ = false;  // the idle time-out ended the link
  // "host:port" of the proxy the link's tunnel goes through, empty when
  // direct: through a tunnel, an end or a silence may be the proxy's.
  std::string tunnel_proxy_;
  std::optional<std::string> reader_failure_;
  bool writing_ = false;
  bool stop_close_started_ = false;
  std::deque<boost::asio::steady_timer*> write_waiters_;
  std::chrono::steady_clock::time_point last_write_{};
  boost::asio::steady_timer heart_beat_signal_;  // cancelled when the listener ends
};

/// The link URL for a base URL: http:// becomes ws://, https:// becomes wss://,
/// anything else is kept; "/ws-message/websocket" is appended.
std::string link_url_for(const std::string& api_base_url);

}  // namespace korvane::link
