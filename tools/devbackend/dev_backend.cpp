#include "devbackend/dev_backend.hpp"
#include "devbackend/global_params.hpp"

#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "devbackend/jmeter_plans.hpp"
#include "devbackend/model_script.hpp"
#include "devbackend/multipart.hpp"
#include "devbackend/served_delivery.hpp"
#include "devbackend/stomp_frames.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#ifndef KORVANE_DEVBACKEND_PAGES_DIR
#define KORVANE_DEVBACKEND_PAGES_DIR "tests/pages"
#endif

namespace korvane::devbackend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kWsPath = "/ws-message/websocket";
constexpr std::string_view kTopicPrefix = "/topic/message/";
constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;
constexpr const char* kServerName = "korvane-devbackend";

logging::Logger& log() { return logging::get_logger("devbackend"); }

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<std::string> pct_decode(std::string_view s) {
  auto r = boost::urls::make_pct_string_view(s);
  if (r.has_error()) return std::nullopt;
  return r->decode();
}

std::string mask(const std::string& key) { return key.substr(0, 8) + "..."; }

std::string shorten(std::string text, std::size_t limit = 200) {
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string text_of(const Json& j, const char* member) {
  if (!j.is_object() || !j.contains(member)) return "None";
  const Json& v = j[member];
  return v.is_string() ? v.get<std::string>() : dump(v);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},   {".xml", "application/xml"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},              {".pdf", "application/pdf"},
      {".zip", "application/zip"},           {".jmx", "application/xml"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Replaces every occurrence of each key in every string of the value.
void mask_strings(Json& j, const std::vector<std::string>& keys) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    bool changed = false;
    for (const auto& key : keys) {
      for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
        s.replace(at, key.size(), mask(key));
        changed = true;
      }
    }
    if (changed) j = s;
  } else if (j.is_structured()) {
    for (auto& child : j) mask_strings(child, keys);
  }
}

struct Outgoing {
  enum class Kind { text, binary, message, close_normal, drop };
  Kind kind;
  std::string data;
  bool is_close() const { return kind == Kind::close_normal || kind == Kind::drop; }
};

// One WebSocket link. Touched only on the server thread.
struct LinkBase {
  explicit LinkBase(const asio::any_io_executor& ex) : signal(ex) {}
  virtual ~LinkBase() = default;
  void send(Outgoing item) {
    out.push_back(std::move(item));
    signal.cancel();
  }

  std::deque<Outgoing> out;  // what the writer sends next, in order
  asio::steady_timer signal;  // cancelled to wake the writer
  bool connected = false;     // CONNECT accepted
  bool subscribed = false;    // subscribed to the agent's topic
  bool close_queued = false;  // nothing more goes to this link
  bool ended = false;
  std::string key;
  std::string subscription_id;
  SteadyClock::time_point subscribed_at;
};

template <class Stream>
struct Link : LinkBase {
  explicit Link(Stream&& stream) : LinkBase(stream.get_executor()), ws(std::move(stream)) {}
  websocket::stream<Stream> ws;
};

struct StoredFile {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

std::string google_status_name(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
  }
}

Json google_error(int status, const std::string& message) {
  return Json{{"error", Json{{"code", status}, {"message", message}, {"status", google_status_name(status)}}}};
}

Json backend_error(const std::string& message) {
  return Json{{"success", false}, {"message", message}, {"data", nullptr}};
}

void log_failure(const char* what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log().error(std::string("devbackend ") + what + " failed: " + e.what());
  }
}

}  // namespace

struct DevBackend::Impl {
  explicit Impl(Options o) : opts(std::move(o)), io(std::make_unique<asio::io_context>()) {}

  // ---------------------------------------------------------------- state
  Options opts;
  fs::path pages_root;
  bool tls_enabled = false;
  unsigned short bound_port = 0;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::uint64_t version = 0;
  std::vector<Frame> frames_;
  std::vector<RestRequest> rest_;
  std::vector<Json> logs_, details_;
  std::vector<Upload> uploads_;
  GlobalParamStore params_;
  std::vector<std::pair<std::string, Fault>> faults_;
  std::vector<std::string> model_replies_;
  std::size_t model_next_ = 0;
  ModelMode model_mode_ = ModelMode::normal;
  int model_status_ = 500;
  ModelScript model_script_;  // locks itself
  ConnectReply connect_reply_ = ConnectReply::connected;
  bool subscribed_ = false;
  int links_opened_ = 0, links_closed_ = 0, links_timed_out_ = 0;
  std::chrono::milliseconds keepalive_{0};  // 0 = no pings
  std::set<std::string> seen_keys_;
  int next_id_ = 1;
  std::map<std::string, StoredFile> cdn_files_;
  ServedFiles served_files_;
  OptionLists option_lists_;
  std::mutex print_mutex;
  JmeterPlans jmeter_plans;

  // Server thread only.
  std::deque<Outgoing> outbox;
  std::shared_ptr<LinkBase> link;
  SteadyClock::time_point last_activity = SteadyClock::now();
  SteadyClock::time_point last_delivery = SteadyClock::now();
  std::uint64_t message_id = 0;

  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
  std::thread thread;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::io_context> io;  // last: destroyed first

  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(m);
    return f();
  }
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(m);
      f();
      ++version;
    }
    cv.notify_all();
  }

  void print(const std::string& line) {
    if (!opts.print_records) return;
    std::lock_guard lock(print_mutex);
    std::cout << line << std::endl;
  }

  std::vector<std::string> keys_to_mask() const {
    std::set<std::string> keys(seen_keys_);
    keys.insert(opts.api_keys.begin(), opts.api_keys.end());
    std::vector<std::string> out;
    // Keys of eight characters or fewer would not be hidden by masking.
    for (const auto& k : keys)
      if (k.size() > 8) out.push_back(k);
    return out;
  }

  std::string base_url(const char* plain, const char* secure) const {
    return std::string(tls_enabled ? secure : plain) + "://" + opts.host + ":" + std::to_string(bound_port);
  }

  void post(std::function<void()> fn) {
    if (stopped) return;
    asio::post(*io, std::move(fn));
  }

  // ------------------------------------------------------------- lifecycle
  void start() {
    if (running || stopped) return;
    for (const auto& file : opts.push_files) outbox.push_back({Outgoing::Kind::message, read_file(file)});

    fs::path pages = opts.pages_dir.empty() ? fs::path(KORVANE_DEVBACKEND_PAGES_DIR) : opts.pages_dir;
    std::error_code ec;
    pages_root = fs::canonical(pages, ec);
    if (ec) log().warning("devbackend: pages directory " + pages.string() + " not found; /pages/ answers 404");

    if (!opts.tls_cert.empty() || !opts.tls_key.empty()) {
      if (opts.tls_cert.empty() || opts.tls_key.empty())
        throw std::invalid_argument("TLS needs both a certificate and a key");
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(opts.tls_cert.string());
      tls->use_private_key_file(opts.tls_key.string(), ssl::context::pem);
      tls_enabled = true;
    }

    tcp::endpoint endpoint(asio::ip::make_address(opts.host), opts.port);
    acceptor.emplace(*io);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    bound_port = acceptor->local_endpoint().port();

    asio::co_spawn(*io, accept_loop(), [](std::exception_ptr e) { log_failure("accept loop", e); });
    if (opts.close_after_idle >= 0)
      asio::co_spawn(*io, idle_watch(), [](std::exception_ptr e) { log_failure("idle watch", e); });
    running = true;
    thread = std::thread([this] { io->run(); });
  }

  void stop() {
    if (stopped.exchange(true)) return;
    if (running) {
      io->stop();
      thread.join();
      running = false;
    }
    link.reset();
    outbox.clear();
    acceptor.reset();
    io.reset();  // destroys the suspended connections with their sockets
    if (!opts.record_file.empty()) write_record_quietly();
  }

  void write_record_quietly() {
    try {
      write_record(opts.record_file);
    } catch (const std::exception& e) {
      log().error(std::string("devbackend: cannot write the record file: ") + e.what());
    }
  }

  Json record() const {
    Json out = Json::object();
    std::vector<std::string> keys;
    {
      std::lock_guard lock(m);
      Json frames = Json::array();
      for (const auto& f : frames_) {
        Json headers = Json::object();
        for (const auto& [name, value] : f.headers)
          if (!headers.contains(name)) headers[name] = value;
        frames.push_back(Json{{"command", f.command}, {"headers", headers}, {"body", f.body}});
      }
      Json rest = Json::array();
      for (const auto& r : rest_) rest.push_back(Json{{"method", r.method}, {"path", r.path}, {"body", r.body}});
      Json uploads = Json::array();
      for (const auto& u : uploads_)
        uploads.push_back(Json{{"path", u.path}, {"filename", u.filename}, {"bytes", u.bytes.size()}});
      out["frames"] = std::move(frames);
      out["rest"] = std::move(rest);
      out["uploads"] = std::move(uploads);
      out["globalParams"] = params_.to_json();
      keys = keys_to_mask();
    }
    mask_strings(out, keys);
    return out;
  }

  void write_record(const fs::path& file) const {
    std::string text = dump(record());
    // Pretty-printed for people reading the demo's results.
    text = Json::parse(text).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    fs::path tmp = file;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
      out << text;
      if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, file);
  }

  // ------------------------------------------------------------- link side
  void note_activity() { last_activity = SteadyClock::now(); }

  // Moves queued items to the current link: messages only once it has
  // subscribed, a close as soon as everything before it has gone.
  void pump() {
    if (!link || link->ended || link->close_queued) return;
    bool moved = false;
    while (!outbox.empty()) {
      Outgoing& next = outbox.front();
      if (!link->subscribed && !next.is_close()) break;
      if (next.kind == Outgoing::Kind::message) {
        Frame frame{"MESSAGE",
                    {{"destination", std::string(kTopicPrefix) + link->key},
                     {"content-type", "application/json"},
                     {"subscription", link->subscription_id},
                     {"message-id", std::to_string(++message_id)},
                     {"content-length", std::to_string(next.data.size())}},
                    std::move(next.data)};
        next.data = build_frame(frame);
        next.kind = Outgoing::Kind::text;
      }
      bool is_close = next.is_close();
      link->out.push_back(std::move(next));
      outbox.pop_front();
      moved = true;
      if (is_close) {
        link->close_queued = true;
        break;
      }
    }
    if (moved) link->signal.cancel();
  }

  void enqueue(Outgoing item) {
    post([this, item = std::move(item)]() mutable {
      outbox.push_back(std::move(item));
      pump();
    });
  }

  void reply_error(LinkBase& l, const std::string& message) {
    l.send({Outgoing::Kind::text,
            build_frame({"ERROR", {{"message", message}, {"content-type", "text/plain"}}, message})});
    l.send({Outgoing::Kind::close_normal, {}});
    l.close_queued = true;
  }

  void record_frame(const Frame& frame) {
    std::vector<std::string> keys;
    change([&] {
      frames_.push_back(frame);
      if (frame.command == "CONNECT" || frame.command == "STOMP")
        if (auto key = frame.header("apikey"); key && !key->empty()) seen_keys_.insert(*key);
      keys = keys_to_mask();
    });
    if (!opts.print_records) return;
    std::string text = "[frame] " + frame.command;
    if (auto dest = frame.header("destination")) text += " " + *dest;
    if (!frame.body.empty()) text += " " + shorten(frame.body);
    Json masked = text;
    mask_strings(masked, keys);
    print(masked.get<std::string>());
  }

  void on_text(LinkBase& l, const std::string& text) {
    if (is_heartbeat(text)) return;
    std::optional<Frame> parsed = parse_frame(text);
    if (!parsed) {
      record_frame(Frame{"", {}, text});
      reply_error(l, "Malformed frame");
      return;
    }
    const Frame& frame = *parsed;
    record_frame(frame);
    const std::string& command = frame.command;
    if (command == "CONNECT" || command == "STOMP") {
      on_connect(l, frame);
    } else if (!l.connected) {
      reply_error(l, "Not connected");
    } else if (command == "SUBSCRIBE") {
      std::string destination = frame.header("destination").value_or("");
      if (destination == std::string(kTopicPrefix) + l.key && !l.subscribed) {
        l.subscribed = true;
        l.subscription_id = frame.header("id").value_or("");
        l.subscribed_at = SteadyClock::now();
        change([&] { subscribed_ = true; });
        pump();
      }
    }
    if (auto receipt = frame.header("receipt"); receipt && l.connected && !l.close_queued)
      l.send({Outgoing::Kind::text, build_frame({"RECEIPT", {{"receipt-id", *receipt}}, ""})});
  }

  void on_connect(LinkBase& l, const Frame& frame) {
    std::optional<std::string> key = frame.header("apikey");
    bool accepted = opts.api_keys.empty() ||
                    (key && std::find(opts.api_keys.begin(), opts.api_keys.end(), *key) != opts.api_keys.end());
    if (!accepted) {
      reply_error(l, "Invalid API key");
      return;
    }
    if (l.connected) return;
    l.connected = true;
    l.key = key.value_or("");
    Frame connected{"CONNECTED", {{"version", "1.2"}, {"heart-beat", "0,0"}, {"server", kServerName}}, ""};
    switch (locked([&] { return connect_reply_; })) {
      case ConnectReply::connected: l.send({Outgoing::Kind::text, build_frame(connected)}); break;
      case ConnectReply::connected_crlf: l.send({Outgoing::Kind::text, build_frame(connected, true)}); break;
      case ConnectReply::error: reply_error(l, "Connection refused"); break;
      case ConnectReply::never: break;
      case ConnectReply::garbage: l.send({Outgoing::Kind::text, "this is no STOMP frame"}); break;
      case ConnectReply::binary: l.send({Outgoing::Kind::binary, build_frame(connected)}); break;
      case ConnectReply::close_normal:
        l.send({Outgoing::Kind::close_normal, {}});
        l.close_queued = true;
        break;
      case ConnectReply::drop:
        l.send({Outgoing::Kind::drop, {}});
        l.close_queued = true;
        break;
    }
  }

  template <class Stream>
  asio::awaitable<void> write_loop(std::shared_ptr<Link<Stream>> l) {
    auto& ws = l->ws;
    for (;;) {
      if (l->ended) co_return;
      if (l->out.empty()) {
        l->signal.expires_at(asio::steady_timer::time_point::max());
        co_await l->signal.async_wait(use_tuple);
        continue;
      }
      Outgoing item = std::move(l->out.front());
      l->out.pop_front();
      switch (item.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::message:
        case Outgoing::Kind::binary: {
          ws.text(item.kind != Outgoing::Kind::binary);
          auto [ec, n] = co_await ws.async_write(asio::buffer(item.data), use_tuple);
          if (ec) co_return;
          last_delivery = SteadyClock::now();
          break;
        }
        case Outgoing::Kind::close_normal: {
          co_await ws.async_close(websocket::close_code::normal, use_tuple);
          co_return;
        }
        case Outgoing::Kind::drop: {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(ws).socket().close(ignored);
          co_return;
        }
      }
    }
  }

  template <class Stream>
  asio::awaitable<void> run_link(Stream stream, Request req) {
    auto l = std::make_shared<Link<Stream>>(std::move(stream));
    auto& ws = l->ws;
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws.read_message_max(64 * 1024 * 1024);
    // STOMP clients may offer the STOMP subprotocols; answer with the best one offered.
    std::string offered(req[http::field::sec_websocket_protocol]);
    std::string chosen;
    for (const char* p : {"v12.stomp", "v11.stomp", "v10.stomp"})
      if (chosen.empty() && offered.find(p) != std::string::npos) chosen = p;
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      res.set(http::field::server, kServerName);
      if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
    if (accept_ec) co_return;
    // The agent reads the link only between requests, so it may answer our
    // close only after a whole suite run: wait that long for it.
    ws.set_option(websocket::stream_base::timeout{std::chrono::minutes(30), websocket::stream_base::none(), false});
    // A proxy-like peer: ping after half the time of silence, drop the link
    // when nothing (not even the pong) came in the other half.
    if (const auto keepalive = locked([&] { return keepalive_; }); keepalive.count() > 0)
      ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), keepalive, true});

    link = l;
    change([&] {
      ++links_opened_;
      subscribed_ = false;
    });
    note_activity();
    asio::co_spawn(ws.get_executor(), write_loop(l), [](std::exception_ptr e) { log_failure("link writer", e); });
    pump();

    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec == beast::error::timeout) change([&] { ++links_timed_out_; });
      if (ec) break;
      note_activity();
      if (!ws.got_text()) {
        log().warning("devbackend: binary WebSocket message ignored");
        continue;
      }
      on_text(*l, beast::buffers_to_string(buffer.data()));
    }
    l->ended = true;
    l->signal.cancel();
    bool was_current = link == l;
    if (was_current) link.reset();
    if (!opts.record_file.empty()) write_record_quietly();
    change([&] {
      ++links_closed_;
      if (was_current) subscribed_ = false;
    });
  }

  asio::awaitable<void> idle_watch() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto idle = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(opts.close_after_idle));
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(50));
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return;
      if (!link || !link->subscribed || link->close_queued || !outbox.empty() || !link->out.empty()) continue;
      auto since = std::max({last_activity, last_delivery, link->subscribed_at});
      if (SteadyClock::now() - since >= idle) {
        outbox.push_back({Outgoing::Kind::close_normal, {}});
        pump();
      }
    }
  }

  // ------------------------------------------------------------- HTTP side
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket)),
                     [](std::exception_ptr e) { log_failure("connection", e); });
    }
  }

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    if (tls) {
      // One port serves both: a TLS client hello is told apart by its first bytes.
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, is_tls] = co_await beast::async_detect_ssl(stream, buffer, use_tuple);
      if (ec) co_return;
      if (is_tls) {
        beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
        auto [hec, used] = co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), use_tuple);
        if (hec) co_return;
        buffer.consume(used);
        co_await serve_http(std::move(secure), std::move(buffer));
        co_return;
      }
    }
    co_await serve_http(std::move(stream), std::move(buffer));
  }

  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream, beast::flat_buffer buffer) {
    for (;;) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(5));
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      // libcurl asks before sending a large body (a screenshot upload) and
      // would otherwise wait a second for the go-ahead.
      if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_ahead{http::status::continue_, 11};
        std::tie(ec, n) = co_await http::async_write(stream, go_ahead, use_tuple);
      }
      if (!ec && !parser.is_done()) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec) {
        if (ec == http::error::body_limit) {
          Response res{http::status::payload_too_large, 11};
          res.set(http::field::connection, "close");
          res.prepare_payload();
          co_await http::async_write(stream, res, use_tuple);
        }
        co_return;
      }
      Request req = parser.release();
      if (websocket::is_upgrade(req) && target_path(req.target()) == kWsPath) {
        beast::get_lowest_layer(stream).expires_never();
        co_await run_link(std::move(stream), std::move(req));
        co_return;
      }
      note_activity();
      if (auto served = served_files_.find(target_path(req.target()));
          served && (req.method() == http::verb::get || req.method() == http::verb::head)) {
        change([&] { rest_.push_back(entry_of(req)); });
        if (!co_await detail::deliver_served(stream, req, *served, kServerName)) co_return;
        continue;
      }
      std::optional<Response> res = co_await handle(req);
      note_activity();
      beast::error_code ignored;
      if (!res) {
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return;
      }
      bool keep_alive = res->keep_alive();
      auto [wec, wn] = co_await http::async_write(stream, *res, use_tuple);
      if (wec || !keep_alive) {
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  static std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

  Response make_response(const Request& req, http::status status, std::string body, std::string content_type) {
    Response res{status, req.version()};
    res.set(http::field::server, kServerName);
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  Response json(const Request& req, int status, const Json& body) {
    return make_response(req, static_cast<http::status>(status), dump(body), "application/json");
  }

  static RestRequest entry_of(const Request& req) {
    std::string target(req.target());
    std::size_t q = target.find('?');
    RestRequest entry{std::string(req.method_string()), target.substr(0, q), req.body(),
                      q == std::string::npos ? "" : target.substr(q + 1), {}};
    for (const auto& field : req) entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return entry;
  }

  asio::awaitable<std::optional<Response>> handle(const Request& req) {
    RestRequest entry = entry_of(req);
    std::optional<Fault> fault;
    change([&] {
      rest_.push_back(entry);
      // The longest matching prefix wins.
      std::size_t best = 0;
      Fault* chosen = nullptr;
      for (auto& [prefix, f] : faults_)
        if (f.times != 0 && entry.path.rfind(prefix, 0) == 0 && (chosen == nullptr || prefix.size() > best)) {
          chosen = &f;
          best = prefix.size();
        }
      if (chosen) {
        fault = *chosen;
        if (chosen->times > 0) --chosen->times;
      }
    });

    if (fault) {
      if (fault->delay_seconds > 0) co_await sleep_for(fault->delay_seconds);
      if (fault->drop_connection) co_return std::nullopt;
      if (fault->status != 0 || fault->empty_body || fault->non_json_body) {
        int status = fault->status != 0 ? fault->status : 200;
        if (fault->empty_body) co_return make_response(req, static_cast<http::status>(status), "", "application/json");
        if (fault->non_json_body)
          co_return make_response(req, static_cast<http::status>(status),
                                  "<html><body><h1>Something went wrong</h1></body></html>", "text/html");
        co_return json(req, status, backend_error("Injected failure"));
      }
    }
    std::optional<ModelReply> scripted;
    if (entry.path.rfind("/v1beta/models/", 0) == 0 && req.method() == http::verb::post) {
      scripted = model_script_.answer(ModelScript::prompt_of(req.body()));
      if (scripted && scripted->stall_seconds > 0) co_await sleep_for(scripted->stall_seconds);
    }
    Response res = route(req, entry.path, scripted);
    if (req.method() == http::verb::head) {
      auto size = res.body().size();
      res.body().clear();
      res.content_length(size);
    }
    co_return res;
  }

  Response method_not_allowed(const Request& req, const char* allow) {
    Response res = json(req, 405, backend_error("Request method '" + std::string(req.method_string()) + "' is not supported"));
    res.set(http::field::allow, allow);
    return res;
  }

  asio::awaitable<void> sleep_for(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(use_tuple);
  }

  Response route(const Request& req, const std::string& path, const std::optional<ModelReply>& scripted) {
    const http::verb method = req.method();
    const bool get = method == http::verb::get || method == http::verb::head;
    auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (path.rfind(prefix, 0) != 0) return std::nullopt;
      return std::string_view(path).substr(prefix.size());
    };

    if (path == "/api/test-logs/save" || path == "/api/test-logs/detail/save") {
      if (method != http::verb::post) return method_not_allowed(req, "POST");
      return save_log(req, path == "/api/test-logs/detail/save");
    }
    if (path == "/api/project-global-params/update") {
      if (method != http::verb::put) return method_not_allowed(req, "PUT");
      return update_param(req);
    }
    if (auto rest = after("/api/project-global-params/project/")) {
      if (!get) return method_not_allowed(req, "GET");
      return read_param(req, *rest);
    }
    if (auto rest = after("/cdn/file/")) {
      if (method != http::verb::post) return method_not_allowed(req, "POST");
      return upload(req, path, *rest);
    }
    if (auto rest = after("/cdn/files/")) {
      if (!get) return method_not_allowed(req, "GET");
      return cdn_file(req, *rest);
    }
    if (auto rest = after("/v1beta/models/")) {
      if (method != http::verb::post) return method_not_allowed(req, "POST");
      return generate(req, *rest, scripted);
    }
    if (auto rest = after("/pages/")) {
      if (!get) return method_not_allowed(req, "GET");
      return static_file(req, *rest, false);
    }
    if (auto rest = after("/files/")) {
      if (!get) return method_not_allowed(req, "GET");
      return static_file(req, *rest, true);
    }
    if (auto plan = get ? jmeter_plans.answer(path) : std::nullopt)
      return make_response(req, static_cast<http::status>(plan->status), plan->body, plan->content_type);
    if (auto rest = after("/select2/")) {
      if (!get) return method_not_allowed(req, "GET");
      std::string_view target = req.target();
      const auto q = target.find('?');
      const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
      if (auto found = option_lists_.search(*rest, query_value(query, "q").value_or(""))) return json(req, 200, *found);
      return json(req, 404, backend_error("No option list " + std::string(*rest)));
    }
    if (path == "/") return json(req, 200, Json{{"service", kServerName}});
    return json(req, 404, backend_error("No handler found for " + std::string(req.method_string()) + " " + path));
  }

  std::optional<Response> require_json_body(const Request& req, Json& body) {
    std::string type(req[http::field::content_type]);
    if (!starts_with_ci(type, "application/json"))
      return json(req, 415, backend_error("Content-Type '" + type + "' is not supported"));
    body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return json(req, 400, backend_error("Malformed JSON request body"));
    return std::nullopt;
  }

  Response save_log(const Request& req, bool detail) {
    Json body;
    if (auto error = require_json_body(req, body)) return *error;
    Json saved = body;
    change([&] {
      saved["id"] = next_id_++;
      (detail ? details_ : logs_).push_back(body);
    });
    if (detail) {
      std::string line = "[step] " + text_of(body, "status") + " stepId=" + text_of(body, "testStepId") +
                         " " + shorten(text_of(body, "log"));
      if (body.contains("screenShotPath") && !body["screenShotPath"].is_null())
        line += " screenshot=" + text_of(body, "screenShotPath");
      print(line);
    } else {
      print("[run] " + text_of(body, "status") + " runtimeId=" + text_of(body, "runtimeId") +
            " testSchedulerId=" + text_of(body, "testSchedulerId") + " suiteRuntimeId=" + text_of(body, "suiteRuntimeId"));
    }
    return json(req, 200, Json{{"success", true}, {"message", detail ? "Test log detail saved" : "Test log saved"}, {"data", saved}});
  }

  Response update_param(const Request& req) {
    Json body;
    if (auto error = require_json_body(req, body)) return *error;
    const Json project = body.contains("projectId") ? body["projectId"] : Json();
    std::string project_id;
    if (project.is_number_integer()) project_id = project.dump();
    else if (project.is_string()) project_id = project.get<std::string>();
    if (project_id.empty()) return json(req, 400, backend_error("projectId is required"));
    if (!body.contains("key") || !body["key"].is_string() || body["key"].get<std::string>().empty())
      return json(req, 400, backend_error("key is required"));
    std::string key = body["key"].get<std::string>();
    Json value = body.contains("value") ? body["value"] : Json();
    int id = 0;
    change([&] { id = params_.put(project_id, key, value, next_id_); });
    return json(req, 200,
                Json{{"success", true},
                     {"message", "Global parameter updated"},
                     {"data", Json{{"id", id}, {"projectId", project}, {"key", key}, {"value", value}}}});
  }

  Response read_param(const Request& req, std::string_view rest) {
    auto segments = split(rest, '/');
    if (segments.size() != 3 || segments[1] != "key")
      return json(req, 404, backend_error("No handler found for GET " + std::string(req.target())));
    auto project_id = pct_decode(segments[0]);
    auto key = pct_decode(segments[2]);
    if (!project_id || !key) return json(req, 400, backend_error("Malformed percent-encoding in the path"));
    std::optional<GlobalParam> found = locked([&] { return params_.find(*project_id, *key); });
    if (!found) return json(req, 404, backend_error("Global parameter not found"));
    Json project = *project_id;
    if (!project_id->empty() && std::all_of(project_id->begin(), project_id->end(), ::isdigit) && project_id->size() < 19)
      project = std::stoll(*project_id);
    return json(req, 200,
                Json{{"success", true},
                     {"message", "Global parameter found"},
                     {"data", Json{{"id", found->id}, {"projectId", project}, {"key", *key}, {"value", found->value}}}});
  }

  Response upload(const Request& req, const std::string& path, std::string_view rest) {
    auto segments = split(rest, '/');
    if (segments.size() != 2 || segments[0].empty() || segments[1].empty())
      return json(req, 404, backend_error("No handler found for POST " + path));
    auto boundary = multipart_boundary(req[http::field::content_type]);
    if (!boundary) return json(req, 415, backend_error("Content-Type must be multipart/form-data"));
    auto parts = parse_multipart(req.body(), *boundary);
    if (!parts) return json(req, 400, backend_error("Malformed multipart body"));
    std::vector<const FormPart*> files;
    for (const auto& part : *parts)
      if (part.filename) files.push_back(&part);
    if (files.empty() || files.front()->name != "file")
      return json(req, 400, backend_error("Required part 'file' is not present."));
    if (files.size() > 1) return json(req, 400, backend_error("Exactly one file is expected"));
    const FormPart& part = *files.front();

    // Only the last component of the client's file name is kept: it becomes
    // part of the served address.
    std::string filename = *part.filename;
    if (auto slash = filename.find_last_of("/\\"); slash != std::string::npos) filename = filename.substr(slash + 1);
    if (filename.empty() || filename == "." || filename == "..") filename = "file";
    std::string id = uuid::uuid4();
    std::string url = base_url("http", "https") + "/cdn/files/" + id + "/" + korvane::http::encode_path_segment(filename);
    change([&] {
      uploads_.push_back(Upload{path, *part.filename, part.content, part.name, part.content_type, url});
      cdn_files_[id] = StoredFile{filename, part.content_type, part.content};
    });
    return json(req, 200, Json{{"data", Json{{"cdnUrl", url}}}});
  }

  Response cdn_file(const Request& req, std::string_view rest) {
    auto segments = split(rest, '/');
    auto name = segments.size() == 2 ? pct_decode(segments[1]) : std::nullopt;
    std::optional<StoredFile> file = locked([&]() -> std::optional<StoredFile> {
      if (!name) return std::nullopt;
      auto it = cdn_files_.find(std::string(segments[0]));
      if (it == cdn_files_.end() || it->second.filename != *name) return std::nullopt;
      return it->second;
    });
    if (!file) return json(req, 404, backend_error("File not found"));
    return make_response(req, http::status::ok, file->bytes, file->content_type);
  }

  Response generate(const Request& req, std::string_view rest, const std::optional<ModelReply>& scripted) {
    constexpr std::string_view kSuffix = ":generateContent";
    if (rest.size() <= kSuffix.size() || rest.substr(rest.size() - kSuffix.size()) != kSuffix ||
        rest.find('/') != std::string_view::npos)
      return json(req, 404, google_error(404, "Method not found."));
    std::string key(req["x-goog-api-key"]);
    if (key.empty())
      return json(req, 403,
                  google_error(403, "Method doesn't allow unregistered callers (callers without established "
                                    "identity). Please use API Key or other form of API consumer identity to call "
                                    "this API."));
    if (!opts.model_api_keys.empty() &&
        std::find(opts.model_api_keys.begin(), opts.model_api_keys.end(), key) == opts.model_api_keys.end())
      return json(req, 400, google_error(400, "API key not valid. Please pass a valid API key."));
    Json body = Json::parse(req.body(), nullptr, false);
    bool valid = body.is_object() && body.contains("contents") && body["contents"].is_array() &&
                 !body["contents"].empty();
    if (valid)
      for (const auto& content : body["contents"])
        valid = valid && content.is_object() && content.contains("parts") && content["parts"].is_array() &&
                !content["parts"].empty();
    if (!valid) return json(req, 400, google_error(400, "Invalid JSON payload received."));

    auto [mode, status, text] = locked([&] {
      std::string reply;
      if (model_mode_ == ModelMode::normal && scripted) {
        reply = scripted->text;
      } else if (model_mode_ == ModelMode::normal && !model_replies_.empty()) {
        reply = model_replies_[std::min(model_next_, model_replies_.size() - 1)];
        if (model_next_ < model_replies_.size()) ++model_next_;
      }
      return std::tuple{model_mode_, model_status_, reply};
    });
    switch (mode) {
      case ModelMode::error_status:
        return json(req, status, google_error(status, "The model is overloaded. Please try again later."));
      case ModelMode::empty_candidates: return json(req, 200, Json{{"candidates", Json::array()}});
      case ModelMode::blocked: return json(req, 200, Json{{"promptFeedback", Json{{"blockReason", "SAFETY"}}}});
      case ModelMode::normal: break;
    }
    Json candidate{{"content", Json{{"role", "model"}, {"parts", Json::array({Json{{"text", text}}})}}},
                   {"finishReason", "STOP"}};
    return json(req, 200, Json{{"candidates", Json::array({candidate})}});
  }

  Response static_file(const Request& req, std::string_view rest, bool attachment) {
    auto not_found = [&] { return json(req, 404, backend_error("File not found")); };
    if (pages_root.empty()) return not_found();
    fs::path file = pages_root;
    std::string last;
    for (std::string_view raw : split(rest, '/')) {
      auto segment = pct_decode(raw);
      if (!segment || segment->empty() || *segment == "." || *segment == ".." ||
          segment->find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return not_found();
      file /= *segment;
      last = *segment;
    }
    // A link inside the tree must not lead out of it either.
    std::error_code ec;
    fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return not_found();
    auto [root_end, real_it] = std::mismatch(pages_root.begin(), pages_root.end(), real.begin(), real.end());
    if (root_end != pages_root.end()) return not_found();
    std::string bytes;
    try {
      bytes = read_file(real);
    } catch (const std::exception&) {
      return not_found();
    }
    Response res = make_response(req, http::status::ok, std::move(bytes), content_type_for(real));
    if (attachment) {
      std::string plain;
      for (char c : last)
        if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x7f)
          plain.push_back(c);
      res.set(http::field::content_disposition,
              "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + korvane::http::encode_path_segment(last));
    }
    return res;
  }
};

// ------------------------------------------------------------------ facade

DevBackend::DevBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
DevBackend::~DevBackend() { impl_->stop(); }

void DevBackend::start() { impl_->start(); }
void DevBackend::stop() { impl_->stop(); }
unsigned short DevBackend::port() const { return impl_->bound_port; }
std::string DevBackend::http_base_url() const { return impl_->base_url("http", "https"); }
std::string DevBackend::ws_url() const { return impl_->base_url("ws", "wss") + std::string(kWsPath); }
std::string DevBackend::cdn_base_url() const { return http_base_url() + "/cdn/file"; }

void DevBackend::push_message(const nlohmann::ordered_json& message) { push_message_text(message.dump()); }
void DevBackend::push_message_text(std::string body) { impl_->enqueue({Outgoing::Kind::message, std::move(body)}); }
void DevBackend::push_raw_text(std::string text) { impl_->enqueue({Outgoing::Kind::text, std::move(text)}); }
void DevBackend::push_frame(const Frame& frame) { push_raw_text(build_frame(frame)); }
void DevBackend::push_binary(std::string bytes) { impl_->enqueue({Outgoing::Kind::binary, std::move(bytes)}); }
void DevBackend::close_link(bool normal) {
  impl_->enqueue({normal ? Outgoing::Kind::close_normal : Outgoing::Kind::drop, {}});
}
void DevBackend::set_link_keepalive(std::chrono::milliseconds idle_timeout) {
  impl_->change([&] { impl_->keepalive_ = idle_timeout; });
}

int DevBackend::links_timed_out() const {
  return impl_->locked([&] { return impl_->links_timed_out_; });
}

void DevBackend::set_connect_reply(ConnectReply reply) {
  impl_->change([&] { impl_->connect_reply_ = reply; });
}

bool DevBackend::wait_for_subscription(std::chrono::milliseconds timeout) const {
  return wait_until([](const DevBackend& b) { return b.subscribed(); }, timeout);
}

bool DevBackend::wait_until(const std::function<bool(const DevBackend&)>& pred,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    std::uint64_t seen = impl_->locked([&] { return impl_->version; });
    if (pred(*this)) return true;
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    // Changes wake the wait; the short cap also covers predicates on time.
    std::unique_lock lock(impl_->m);
    impl_->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)),
                         [&] { return impl_->version != seen; });
  }
}

std::vector<Frame> DevBackend::frames() const {
  return impl_->locked([&] { return impl_->frames_; });
}
std::vector<Frame> DevBackend::frames(std::string_view command) const {
  std::vector<Frame> out;
  for (auto& f : frames())
    if (f.command == command) out.push_back(std::move(f));
  return out;
}
std::vector<std::string> DevBackend::sent_bodies(std::string_view destination) const {
  std::vector<std::string> out;
  for (auto& f : frames("SEND"))
    if (f.header("destination") == destination) out.push_back(std::move(f.body));
  return out;
}
bool DevBackend::subscribed() const {
  return impl_->locked([&] { return impl_->subscribed_; });
}
int DevBackend::links_opened() const {
  return impl_->locked([&] { return impl_->links_opened_; });
}
int DevBackend::links_closed() const {
  return impl_->locked([&] { return impl_->links_closed_; });
}

std::vector<RestRequest> DevBackend::rest_requests() const {
  return impl_->locked([&] { return impl_->rest_; });
}
std::vector<RestRequest> DevBackend::rest_requests(std::string_view prefix) const {
  std::vector<RestRequest> out;
  for (auto& r : rest_requests())
    if (r.path.rfind(prefix, 0) == 0) out.push_back(std::move(r));
  return out;
}
std::vector<nlohmann::ordered_json> DevBackend::test_logs() const {
  return impl_->locked([&] { return impl_->logs_; });
}
std::vector<nlohmann::ordered_json> DevBackend::test_log_details() const {
  return impl_->locked([&] { return impl_->details_; });
}
std::vector<Upload> DevBackend::uploads() const {
  return impl_->locked([&] { return impl_->uploads_; });
}

void DevBackend::set_global_param(const std::string& project_id, const std::string& key, nlohmann::ordered_json value) {
  impl_->change([&] { impl_->params_.put(project_id, key, std::move(value), impl_->next_id_); });
}
std::optional<nlohmann::ordered_json> DevBackend::global_param(const std::string& project_id,
                                                               const std::string& key) const {
  return impl_->locked([&]() -> std::optional<nlohmann::ordered_json> {
    if (auto p = impl_->params_.find(project_id, key)) return p->value;
    return std::nullopt;
  });
}

JmeterPlans& DevBackend::jmeter_plans() { return impl_->jmeter_plans; }

void DevBackend::set_fault(const std::string& path_prefix, Fault fault) {
  impl_->change([&] {
    auto& faults = impl_->faults_;
    auto it = std::find_if(faults.begin(), faults.end(), [&](const auto& f) { return f.first == path_prefix; });
    if (it != faults.end()) it->second = fault;
    else faults.emplace_back(path_prefix, fault);
  });
}
void DevBackend::clear_faults() {
  impl_->change([&] { impl_->faults_.clear(); });
}

std::string DevBackend::serve_file(const std::string& path, ServedFile file) {
  impl_->served_files_.put(path, std::move(file));
  return http_base_url() + path;
}
void DevBackend::remove_served_file(const std::string& path) { impl_->served_files_.remove(path); }
void DevBackend::set_option_list(const std::string& name, std::vector<std::string> options) {
  impl_->option_lists_.set(name, std::move(options));
}

void DevBackend::add_model_reply(std::string text) {
  impl_->change([&] { impl_->model_replies_.push_back(std::move(text)); });
}
ModelScript& DevBackend::model_script() { return impl_->model_script_; }

void DevBackend::set_model_mode(ModelMode mode, int status) {
  impl_->change([&] {
    impl_->model_mode_ = mode;
    impl_->model_status_ = status;
  });
}

nlohmann::ordered_json DevBackend::record() const { return impl_->record(); }
void DevBackend::write_record(const std::filesystem::path& file) const { impl_->write_record(file); }

}  // namespace korvane::devbackend
