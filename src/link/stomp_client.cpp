#include "link/stomp_client.hpp"

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/python_json.hpp"
#include "config/settings.hpp"
#include "link/proxy_tunnel.hpp"
#include "platform/net.hpp"
#include "platform/trust_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

namespace korvane::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

logging::Logger& log() { return logging::get_logger("link.stomp_client"); }

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kReplyDestination = "/ws/hello";
constexpr std::string_view kDisconnectDestination = "/ws/agent-disconnect";
constexpr auto kOpenTimeout = std::chrono::seconds(10);

[[noreturn]] void fail(const char* phase, const boost::system::error_code& ec) {
  throw LinkError(phase, ec.message(), ec);
}

std::string binary_text(const std::string& bytes) { return "b" + python_json::repr_str(bytes); }

}  // namespace

LinkError::LinkError(std::string phase, const std::string& what, boost::system::error_code code)
    : std::runtime_error(phase + ": " + what), phase_(std::move(phase)), code_(code) {}

std::string link_url_for(const std::string& api_base_url) {
  std::string url = api_base_url + "/ws-message/websocket";
  if (url.starts_with("http://")) return "ws://" + url.substr(7);
  if (url.starts_with("https://")) return "wss://" + url.substr(8);
  return url;
}

// One received WebSocket message.
struct Received {
  std::string data;
  bool binary = false;
  bool too_big = false;
};

// The open WebSocket, plain or over TLS, behind one small interface.
struct StompOverWebSocketClient::Connection {
  virtual ~Connection() = default;
  virtual asio::awaitable<void> write(const std::string& text) = 0;
  /// Throws LinkError("read", ...); a close by the peer reports its code through close_code().
  virtual asio::awaitable<Received> read(std::size_t max_size) = 0;
  virtual asio::awaitable<void> close() = 0;
  /// Cancels what is pending on the socket (the connection itself stays).
  virtual void cancel() = 0;
  /// Drops the TCP connection at once.
  virtual void shutdown() = 0;
  virtual int close_code() const = 0;
  /// Whether the peer's close frame arrived (with or without a code).
  virtual bool close_received() const = 0;
  /// Pings after half of `idle` without anything received and fails the
  /// pending read when nothing has come within all of it; nothing: off.
  virtual void set_idle_timeout(std::optional<std::chrono::milliseconds> idle) = 0;
  /// A write that has not finished after `limit` drops the connection.
  virtual void limit_writes(std::optional<std::chrono::milliseconds> limit) = 0;

  /// Set once our close frame is on its way: from then on the reader starts
  /// no new read. A read begun while the close waits for the read lock (the
  /// close's own read of the peer's answer) left both suspended inside the
  /// WebSocket, with no socket operation that dropping the connection could
  /// end: the disconnect hung for good, in some 3 of 100 tries.
  bool close_started = false;
};

namespace {

template <class Stream>
struct ConnectionImpl final : StompOverWebSocketClient::Connection {
  websocket::stream<Stream> ws;
  std::optional<std::chrono::milliseconds> write_limit;

  bool got_close = false;

  template <class... Args>
  explicit ConnectionImpl(Args&&... args) : ws(std::forward<Args>(args)...) {
    // A server may drop its socket right after its close frame, so the read
    // then ends on the error of our answering close; the frame itself, once
    // seen, decides how the link ended.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) got_close = true;
    });
  }

  asio::awaitable<void> write(const std::string& text) override {
    ws.text(true);
    // The idle time-out rests while reading pauses; a peer that stopped
    // reading must not hold a writer for good then either.
    asio::steady_timer guard(ws.get_executor());
    auto written = std::make_shared<bool>(false);
    if (write_limit) {
      guard.expires_after(*write_limit);
      guard.async_wait([this, written](const boost::system::error_code& ec) {
        if (!ec && !*written) shutdown();
      });
    }
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    (void)n;
    *written = true;
    guard.cancel();
    if (ec) fail("write", ec);
  }

  asio::awaitable<Received> read(std::size_t max_size) override {
    // Read piecewise so that an oversized message can be skipped while the
    // link stays up, instead of the connection being failed.
    Received out;
    beast::flat_buffer buffer;
    do {
      auto [ec, n] = co_await ws.async_read_some(buffer, 64 * 1024, use_tuple);
      (void)n;
      if (ec) fail("read", ec);
      if (buffer.size() > max_size) {
        out.too_big = true;
        buffer.clear();
        buffer.shrink_to_fit();
      }
    } while (!ws.is_message_done());
    out.binary = ws.got_binary();
    if (!out.too_big) out.data = beast::buffers_to_string(buffer.data());
    co_return out;
  }

  asio::awaitable<void> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) fail("close", ec);
  }

  void cancel() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().cancel(ignored);
  }

  void shutdown() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  int close_code() const override { return static_cast<int>(ws.reason().code); }
  bool close_received() const override { return got_close; }

  void limit_writes(std::optional<std::chrono::milliseconds> limit) override { write_limit = limit; }

  void set_idle_timeout(std::optional<std::chrono::milliseconds> idle) override {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kOpenTimeout;
    t.idle_timeout = idle ? std::chrono::duration_cast<websocket::stream_base::duration>(*idle)
                          : websocket::stream_base::none();
    t.keep_alive_pings = idle.has_value();
    ws.set_option(t);
  }
};

using PlainConnection = ConnectionImpl<beast::tcp_stream>;
using TlsConnection = ConnectionImpl<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;       // for resolving and SNI
  std::string port;
  std::string host_port;  // for the Host header
  std::string path;       // path and query
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw LinkError("url", "invalid WebSocket URL '" + url + "' (" + parsed.error().message() + ")");
  const auto& u = *parsed;
  Target t;
  if (u.scheme() == "wss") {
    t.tls = true;
  } else if (u.scheme() != "ws") {
    throw LinkError("url", "unsupported scheme in '" + url + "' (expected ws:// or wss://)");
  }
  t.host = std::string(u.host_address());
  if (t.host.empty()) throw LinkError("url", "no host in '" + url + "'");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_port = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// A peer that is gone sends no close and no reset (a laptop asleep, a
// changed network, a NAT that forgot the flow): only silence tells. A read is
// always pending, so every standard server's pong, or anything else it sends,
// arrives in time; the STOMP dialect keeps its heart-beats off.
std::optional<std::chrono::milliseconds> configured_idle_timeout() {
  const double seconds = config::get_settings().KORVANE_LINK_IDLE_SECONDS;
  if (seconds <= 0) return std::nullopt;
  // A small sleep scale must not take a backend that answers a ping within
  // a few seconds for gone: 20 s at least (the ping after 10 s).
  constexpr double kFloorSeconds = 20;
  // A day is as long as any network keeps a silent flow; the socket options
  // below take no more.
  return std::clamp(clock::scaled_limit(seconds, kFloorSeconds), std::chrono::milliseconds(1),
                    std::chrono::milliseconds(86'400'000));
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text;
}

// What identifies a request in a log line, without the test steps it carries.
std::string describe_request(const std::optional<std::string>& body) {
  if (!body) return "a message too large to read";
  try {
    if (python_json::nested_deeper_than(*body)) return "a message nested too deeply to read";
    const Json message = Json::parse(*body);
    if (!message.is_object()) return "a JSON " + std::string(message.type_name());
    std::string text = "type " + python_json::repr(message.value("type", Json(nullptr)));
    if (const auto tc = message.find("testCase"); tc != message.end() && tc->is_object() && tc->contains("id")) {
      text += ", testCase id " + python_json::repr((*tc)["id"]);
    }
    for (const char* key : {"schedulerId", "projectId"}) {
      if (message.contains(key)) text += std::string(", ") + key + " " + python_json::repr(message[key]);
    }
    return text;
  } catch (const std::exception&) {
    return "a message that is not JSON";
  }
}

}  // namespace

StompOverWebSocketClient::StompOverWebSocketClient(asio::any_io_executor executor,
                                                   std::optional<std::string> websocket_url, std::string api_key,
                                                   AppCallback app_callback)
    : executor_(std::move(executor)),
      websocket_url_(std::move(websocket_url)),
      api_key_(std::move(api_key)),
      app_callback_(std::move(app_callback)),
      listener_done_signal_(executor_, asio::steady_timer::time_point::max()),
      inbox_signal_(executor_, asio::steady_timer::time_point::max()),
      reader_room_signal_(executor_, asio::steady_timer::time_point::max()),
      heart_beat_signal_(executor_) {}

StompOverWebSocketClient::~StompOverWebSocketClient() {
  if (websocket_) websocket_->shutdown();
}

void StompOverWebSocketClient::set_app_callback(AppCallback app_callback) { app_callback_ = std::move(app_callback); }
void StompOverWebSocketClient::set_desktop_app(DesktopAppRef* app) { desktop_app_ = app; }
void StompOverWebSocketClient::set_max_message_size(std::size_t bytes) { max_message_size_ = bytes; }
void StompOverWebSocketClient::set_inbox_limit(std::size_t bytes) { inbox_limit_ = bytes; }
void StompOverWebSocketClient::set_idle_timeout(std::optional<std::chrono::milliseconds> idle) {
  idle_timeout_override_ = idle;
}

std::string StompOverWebSocketClient::redact(std::string text) const {
  // The full key goes only into frames; whatever a log line quotes, it masks.
  if (api_key_.empty()) return text;
  const std::string masked = mask_key(api_key_);
  for (auto pos = text.find(api_key_); pos != std::string::npos; pos = text.find(api_key_, pos + masked.size())) {
    text.replace(pos, api_key_.size(), masked);
  }
  return text;
}

asio::awaitable<bool> StompOverWebSocketClient::connect_and_listen() {
  connect_aborted_ = false;
  std::string target_url;
  if (websocket_url_) {
    target_url = *websocket_url_;
    if (target_url.starts_with("http://")) {
      target_url = "ws://" + target_url.substr(7);
    } else if (target_url.starts_with("https://")) {
      target_url = "wss://" + target_url.substr(8);
    }
  } else {
    const auto& base = config::get_settings().API_BASE_URL;
    target_url = link_url_for(base ? *base : std::string("None"));
  }

  log().info(redact("Connecting to WebSocket at " + target_url));
  log().info("🔍 Debug: API Key: " + mask_key(api_key_));
  log().info("🔍 Debug: Headers: " + python_json::repr(Json{{"apikey", mask_key(api_key_)}}));

  try {
    log().info("🔍 Debug: Attempting WebSocket connection...");
    const Target target = parse_target(target_url);

    tcp::resolver resolver(executor_);
    std::shared_ptr<Connection> conn;
    if (target.tls) {
      // Certificates are checked against the system's trust store (or the
      // file named by SSL_CERT_FILE), and the name must match the host.
      auto tls_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      platform::load_system_trust(tls_context->native_handle());
      tls_context->set_verify_mode(asio::ssl::verify_peer);
      tls_context->set_verify_callback(asio::ssl::host_name_verification(target.host));
      tls_context_ = tls_context;
      auto tls = std::make_shared<TlsConnection>(executor_, *tls_context);
      if (!SSL_set_tlsext_host_name(tls->ws.next_layer().native_handle(), target.host.c_str())) {
        throw LinkError("tls handshake", "cannot set the server name");
      }
      conn = tls;
    } else {
      conn = std::make_shared<PlainConnection>(executor_);
    }
    websocket_ = conn;

    // Through a proxy the agent resolves and dials the proxy only; the
    // backend's name may be known to the proxy alone.
    const auto via = proxy::process_policy().for_target(target.tls ? "wss" : "ws", target.host);
    if (via && via->scheme != "http") {
      throw LinkError("proxy", "the link goes through http:// proxies only, not " + via->scheme + "://" + via->address());
    }
    const std::string via_note = via ? " (proxy " + via->address() + ")" : "";
    tunnel_proxy_ = via ? via->address() : std::string();
    if (via) log().info("Connecting through the proxy " + via->address());
    // Named, not inline: GCC 12 frees a conditional's temporary inside a
    // co_await expression twice.
    const std::string dial_host = via ? via->host : target.host;
    const std::string dial_port = via ? std::to_string(via->port) : target.port;
    auto [rec, endpoints] = co_await resolver.async_resolve(dial_host, dial_port, use_tuple);
    if (connect_aborted_) co_return false;
    if (rec) throw LinkError("resolve", rec.message() + via_note, rec);

    idle_timeout_ = idle_timeout_override_ ? *idle_timeout_override_ : configured_idle_timeout();
    conn->set_idle_timeout(idle_timeout_);
    conn->limit_writes(idle_timeout_);
    auto connect_layer = [&](auto& layer) -> asio::awaitable<void> {
      layer.expires_after(kOpenTimeout);
      auto [cec, ep] = co_await layer.async_connect(endpoints, use_tuple);
      (void)ep;
      if (cec) throw LinkError("connect", cec.message() + via_note, cec);
      // The kernel's own probes also find a vanished host while the link is
      // paused, and keep a NAT's memory of the flow fresh; data left
      // unacknowledged for the idle time breaks the connection too.
      const auto socket = static_cast<std::intptr_t>(layer.socket().native_handle());
      const auto idle = idle_timeout_.value_or(std::chrono::seconds(60));
      platform::keep_tcp_alive(socket, std::chrono::ceil<std::chrono::seconds>(idle));
      if (idle_timeout_) platform::tune_tcp_socket(socket, *idle_timeout_);
      // Within the same time limit as the connect: a proxy that accepts and
      // never answers cannot hold the start.
      if (via) co_await open_proxy_tunnel(layer, *via, target.host, target.port, kOpenTimeout);
    };
    if (target.tls) {
      auto& tls = static_cast<TlsConnection&>(*conn);
      co_await connect_layer(beast::get_lowest_layer(tls.ws));
      auto [hec] = co_await tls.ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec) fail("tls handshake", hec);
      beast::get_lowest_layer(tls.ws).expires_never();
      tls.ws.read_message_max(0);
      auto [wec] = co_await tls.ws.async_handshake(target.host_port, target.path, use_tuple);
      if (wec) fail("handshake", wec);
    } else {
      auto& plain = static_cast<PlainConnection&>(*conn);
      co_await connect_layer(beast::get_lowest_layer(plain.ws));
      beast::get_lowest_layer(plain.ws).expires_never();
      plain.ws.read_message_max(0);
      auto [wec] = co_await plain.ws.async_handshake(target.host_port, target.path, use_tuple);
      if (wec) fail("handshake", wec);
    }
    log().info("✅ Raw WebSocket connection established.");

    const std::string connect_frame = create_connect_frame({{"apikey", api_key_}});
    log().info("🔍 Debug: Sending CONNECT frame: " + redact(connect_frame));
    co_await write_frame(connect_frame);

    // The backend may take as long as it likes; a user interrupt ends the wait.
    const Received answer = co_await conn->read(max_message_size_);
    const std::string shown = answer.binary ? binary_text(answer.data) : answer.data;
    log().info(redact("🔍 Debug: Received response: " + shown));
    const ParsedFrame frame = answer.binary || answer.too_big ? ParsedFrame{} : parse_stomp_frame(answer.data);
    Json headers = Json::object();
    for (const auto& [name, value] : frame.headers) headers[name] = value;
    log().info(redact("🔍 Debug: Parsed - Command: " + frame.command.value_or("None") +
                      ", Headers: " + python_json::repr(headers) + ", Body: " + frame.body.value_or("None")));

    if (frame.command == "CONNECTED") {
      is_connected_ = true;
      log().info("✅ STOMP Handshake Successful!");
      const std::string topic = "/topic/message/" + api_key_;
      log().info("🔍 Debug: Sending SUBSCRIBE frame for " + redact(topic) + "...");
      co_await write_frame(create_subscribe_frame(topic, "sub-1"));
      log().info("Subscribed to " + redact(topic));
      listener_started_ = true;
      listener_done_ = false;
      asio::co_spawn(executor_, listen(), asio::detached);
      if (const auto every = agreed_heart_beat(frame)) asio::co_spawn(executor_, send_heart_beats(conn, *every), asio::detached);
      co_return true;
    }

    std::string_view trimmed = shown;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (std::isspace(static_cast<unsigned char>(trimmed.back())) || trimmed.back() == '\0')) {
      trimmed.remove_suffix(1);
    }
    log().error(redact("❌ STOMP Handshake Failed. Server response: " + std::string(trimmed)));
    co_await close_connection();
    co_return false;
  } catch (const std::exception& e) {
    is_connected_ = false;
    if (connect_aborted_) {
      // A user interrupt: the caller goes on to its clean-up without an error line.
      if (websocket_) websocket_->shutdown();
      co_return false;
    }
    log().error(redact(std::string("❌ Connection failed: ") + e.what()), logging::current_exception_text());
  }
  if (websocket_) websocket_->shutdown();
  co_return false;
}

// The link is read by one coroutine that always keeps a read pending, so the
// WebSocket answers the peer's pings even while a suite run holds a handler
// for many minutes; MESSAGE bodies wait in `inbox_` and are handled by
// listen(), one at a time and in order, as before.
//
// Past `inbox_limit_` bytes waiting, the reader stops reading: the socket's
// buffers fill and TCP holds the backend back, instead of the agent's memory
// growing with whatever is pushed during a long run. Nothing is read while
// paused, pongs included, so the idle time-out rests until reading resumes.
asio::awaitable<void> StompOverWebSocketClient::read_frames(std::shared_ptr<Connection> conn) {
  try {
    while (!stop_requested_ && !listener_ending_ && !conn->close_started) {
      if (inbox_bytes_ >= inbox_limit_) {
        conn->set_idle_timeout(std::nullopt);
        while (inbox_bytes_ >= inbox_limit_ && !stop_requested_ && !listener_ending_) {
          reader_room_signal_.expires_at(asio::steady_timer::time_point::max());
          co_await reader_room_signal_.async_wait(use_tuple);
        }
        conn->set_idle_timeout(idle_timeout_);
        continue;
      }
      Received message = co_await conn->read(max_message_size_);
      if (message.too_big) {
        inbox_.push_back(Inbound{std::nullopt});
      } else if (!message.binary) {
        ParsedFrame frame = parse_stomp_frame(message.data);
        if (frame.command == "MESSAGE") {
          inbox_bytes_ += frame.body ? frame.body->size() : 0;
          inbox_.push_back(Inbound{std::move(frame.body)});
        } else if (frame.command == "ERROR") {
          // A server refuses this way (a subscription it does not allow, a
          // frame it cannot read); unlogged, the agent would stay deaf
          // without a word.
          log().error(redact("❌ ERROR frame from the server: message: " + frame.header("message").value_or("None") +
                             ", body: " + frame.body.value_or("")));
        }
      }
      inbox_signal_.cancel();
    }
  } catch (const LinkError& e) {
    const int code = conn->close_code();
    const bool cancelled = stop_requested_ || !is_connected_ || e.code() == asio::error::operation_aborted;
    // A close frame with 1000, 1001 or no code is an orderly end; a dropped
    // TCP connection or any other code is not.
    const bool normal =
        (e.code() == websocket::error::closed || conn->close_received()) && (code == 0 || code == 1000 || code == 1001);
    peer_silent_ = !cancelled && e.code() == beast::error::timeout && idle_timeout_.has_value();
    closed_abnormally_ = !cancelled && !normal && !peer_silent_;
  } catch (const std::exception& e) {
    reader_failure_ = e.what();
  }
  reader_done_ = true;
  inbox_signal_.cancel();
}

asio::awaitable<void> StompOverWebSocketClient::listen() {
  auto conn = websocket_;
  reader_done_ = false;
  listener_ending_ = false;
  closed_abnormally_ = false;
  peer_silent_ = false;
  reader_failure_.reset();
  inbox_.clear();
  inbox_bytes_ = 0;
  asio::co_spawn(executor_, read_frames(conn), asio::detached);
  try {
    while (!stop_requested_) {
      if (inbox_.empty()) {
        if (reader_done_) break;
        inbox_signal_.expires_at(asio::steady_timer::time_point::max());
        co_await inbox_signal_.async_wait(use_tuple);
        continue;
      }
      Inbound next = std::move(inbox_.front());
      inbox_.pop_front();
      inbox_bytes_ -= next.body ? next.body->size() : 0;
      reader_room_signal_.cancel();
      if (!next.body) {
        log().error("Error processing message: message larger than " + std::to_string(max_message_size_) +
                    " bytes dropped");
        continue;
      }
      handling_message_ = true;
      co_await on_message(*next.body);
      handling_message_ = false;
      // A stop asked for during the handler ends the read now.
      if (stop_requested_ && !reader_done_) end_reading(conn);
    }
    const std::string server = tunnel_proxy_.empty() ? "the server" : "the server or the proxy " + tunnel_proxy_;
    if (closed_abnormally_ && !stop_requested_) log().warning("Connection closed by " + server + ".");
    if (peer_silent_ && !stop_requested_) {
      log().warning("Connection lost: nothing came from " + server + " for " + seconds_text(*idle_timeout_) +
                    " seconds, not even an answer to a ping.");
    }
    if (reader_failure_) log().error(redact("❌ Listener failed: " + *reader_failure_));
  } catch (const std::exception& e) {
    // Nothing may end the listener without waking those who wait for it.
    handling_message_ = false;
    log().error(redact(std::string("❌ Listener failed: ") + e.what()), logging::current_exception_text());
  }
  // The reader must be gone before the listener reports its end: it holds
  // the connection and writes into the inbox.
  listener_ending_ = true;
  reader_room_signal_.cancel();
  if (!reader_done_) {
    end_reading(conn);
    while (!reader_done_) {
      inbox_signal_.expires_at(asio::steady_timer::time_point::max());
      co_await inbox_signal_.async_wait(use_tuple);
    }
  }
  if (!inbox_.empty()) {
    log().warning(std::to_string(inbox_.size()) +
                  " request(s) received from the server were not handled: the agent is stopping.");
    for (const auto& item : inbox_) log().warning("Request not handled: " + describe_request(item.body));
    inbox_.clear();
    inbox_bytes_ = 0;
  }
  finish_listener();
}

void StompOverWebSocketClient::finish_listener() {
  is_connected_ = false;
  listener_done_ = true;
  listener_done_signal_.cancel();
  heart_beat_signal_.cancel();
}

asio::awaitable<void> StompOverWebSocketClient::wait_for_listener() {
  while (listener_started_ && !listener_done_) {
    co_await listener_done_signal_.async_wait(use_tuple);
  }
}

void StompOverWebSocketClient::stop_listener() {
  if (!listener_started_ || listener_done_) return;
  stop_requested_ = true;
  // A handler in progress finishes first; a pending read ends at once.
  if (!handling_message_ && websocket_) end_reading(websocket_);
  inbox_signal_.cancel();
  reader_room_signal_.cancel();
}

void StompOverWebSocketClient::abort_connect() {
  connect_aborted_ = true;
  if (websocket_ && !is_connected_) websocket_->shutdown();
}

asio::awaitable<void> StompOverWebSocketClient::on_message(const std::string& body) {
  try {
    // The parser copes with any depth, but every writer and reader after it
    // recurses; a peer must not be able to exhaust the stack.
    if (python_json::nested_deeper_than(body)) {
      throw std::runtime_error("the request message nests deeper than " + std::to_string(python_json::kMaxDepth) +
                               " levels");
    }
    const Json message = Json::parse(body);
    log().info(redact("Received from Java backend: " + python_json::repr(message)));
    if (!message.is_object()) {
      throw std::runtime_error("the request message is a JSON " + std::string(message.type_name()) +
                               ", not an object");
    }
    const auto type = message.find("type");
    const bool is_text = type != message.end() && type->is_string();
    if (is_text && *type == "test_execution_request" && app_callback_) {
      co_await app_callback_(message);
    } else if (is_text && *type == "test_case_execution_request") {
      if (desktop_app_) {
        co_await desktop_app_->handle_test_case_execution_request(message);
      } else {
        log().warning("Desktop app reference not set for test case execution");
      }
    }
  } catch (const std::exception& e) {
    log().error(redact(std::string("Error processing message: ") + e.what()));
  }
}

asio::awaitable<void> StompOverWebSocketClient::acquire_write_gate() {
  // One write at a time on the WebSocket; later writers queue in order.
  while (writing_) {
    asio::steady_timer gate(executor_, asio::steady_timer::time_point::max());
    write_waiters_.push_back(&gate);
    co_await gate.async_wait(use_tuple);
  }
  writing_ = true;
}

void StompOverWebSocketClient::release_write_gate() {
  writing_ = false;
  if (!write_waiters_.empty()) {
    write_waiters_.front()->cancel();
    write_waiters_.pop_front();
  }
}

asio::awaitable<void> StompOverWebSocketClient::write_frame(const std::string& frame) {
  co_await acquire_write_gate();
  try {
    if (!websocket_) throw LinkError("write", "no WebSocket connection");
    auto conn = websocket_;
    co_await conn->write(frame);
    last_write_ = std::chrono::steady_clock::now();
  } catch (...) {
    release_write_gate();
    throw;
  }
  release_write_gate();
}

// Cancelling the pending read would leave the WebSocket failed, and no close
// frame could follow; a close started beside the read ends it instead, once
// the backend answers (the read then sees the close), or the limit drops the
// connection.
asio::awaitable<void> StompOverWebSocketClient::close_within(std::shared_ptr<Connection> conn,
                                                             std::chrono::milliseconds limit) {
  co_await acquire_write_gate();
  asio::steady_timer guard(executor_, limit);
  guard.async_wait([conn](const boost::system::error_code& ec) {
    if (!ec) conn->shutdown();
  });
  conn->close_started = true;
  try {
    co_await conn->close();
  } catch (const std::exception&) {
    // A link that is already gone has nothing to be told.
  }
  guard.cancel();
  release_write_gate();
}

void StompOverWebSocketClient::end_reading(const std::shared_ptr<Connection>& conn) {
  if (!stop_requested_ || !is_connected_) {
    conn->cancel();
    return;
  }
  if (stop_close_started_) return;
  stop_close_started_ = true;
  asio::co_spawn(executor_, close_within(conn, std::chrono::seconds(2)), asio::detached);
}

// A server that agreed heart-beats drops a link that stays quiet past the
// agreed interval (its own heart-beats and our pongs do not count), so a line
// end goes out whenever nothing else has for half of it. Not scaled: the
// interval is the server's clock, not one of ours.
asio::awaitable<void> StompOverWebSocketClient::send_heart_beats(std::shared_ptr<Connection> conn,
                                                                 std::chrono::milliseconds every) {
  const auto gap = std::max<std::chrono::milliseconds>(every / 2, std::chrono::milliseconds(1));
  last_write_ = std::chrono::steady_clock::now();
  while (is_connected_ && websocket_ == conn && !listener_done_) {
    heart_beat_signal_.expires_at(last_write_ + gap);
    auto [ec] = co_await heart_beat_signal_.async_wait(use_tuple);
    if (ec || !is_connected_ || websocket_ != conn || listener_done_) break;
    if (std::chrono::steady_clock::now() - last_write_ < gap) continue;
    try {
      co_await write_frame("\n");
    } catch (const std::exception&) {
      break;  // the listener sees the broken link and reports it
    }
  }
}

asio::awaitable<void> StompOverWebSocketClient::send_message_to_java(const Json& value) {
  if (!is_connected_) co_return;
  co_await write_frame(create_send_frame(kReplyDestination, value));
  log().info("Sent message to " + std::string(kReplyDestination));
}

asio::awaitable<void> StompOverWebSocketClient::close_connection() {
  if (!websocket_) co_return;
  auto conn = websocket_;
  // The WebSocket's own limit on the closing handshake does not hold while
  // the close waits behind the pending read for the peer's close frame (it
  // is suspended there, outside its timer), so a disconnect could wait on a
  // peer that never answers for good. The guard drops the connection then,
  // which ends both.
  co_await close_within(conn, kOpenTimeout);  // after a close for a stop that may still be going on
  conn->shutdown();
}

asio::awaitable<void> StompOverWebSocketClient::disconnect() {
  if (is_connected_ && websocket_) {
    log().info("Disconnecting...");
    try {
      Json notice = Json::object();
      notice["apiKey"] = api_key_;
      notice["message"] = "Desktop agent disconnecting";
      notice["status"] = "offline";
      co_await write_frame(create_send_frame(kDisconnectDestination, notice));
      log().info("✅ Sent disconnect notification to Java backend");
      asio::steady_timer pause(executor_, clock::scaled(0.5));
      co_await pause.async_wait(use_tuple);
    } catch (const std::exception& e) {
      log().warning(redact(std::string("Failed to send disconnect notification: ") + e.what()));
    }
    try {
      co_await write_frame(create_disconnect_frame("receipt-123"));
    } catch (const std::exception&) {
      // The backend may already be gone; the close below is all that is left.
    }
    is_connected_ = false;
    heart_beat_signal_.cancel();
    co_await close_connection();
    stop_listener();
    log().info("✅ Disconnected from WebSocket");
  } else if (websocket_) {
    co_await close_connection();
  }
}

}  // namespace korvane::link
