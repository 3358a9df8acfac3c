// The one server behind every service: its life cycle, the record it keeps,
// the listener (plain and TLS on one port), the fault knobs and the routing
// of each request to the service that owns its path.
#include "devbackend/server.hpp"

#include "devbackend/served_delivery.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#ifndef KORVANE_DEVBACKEND_PAGES_DIR
// This fallback is a relative path, so it depends on the working directory of the process.
#define KORVANE_DEVBACKEND_PAGES_DIR "tests/pages"
#endif

namespace korvane::devbackend {

namespace detail {

logging::Logger& log() { return logging::get_logger("devbackend"); }

// Invalid UTF-8 is replaced instead of making dump throw, since bodies from clients may hold
// arbitrary bytes. The indent of -1 keeps the text on one line.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one. The parts are views
// into text, which must outlive them.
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

// The limit counts bytes without the dots: "abcdef" with a limit of 4 becomes "abcd...".
std::string shorten(std::string text, std::size_t limit) {
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// A missing member, or a value that is not an object, reads as "None"; a member that is null reads
// as "null", because non-strings are dumped as JSON.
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

// Replaces every occurrence of each key in every string of the value.
void mask_strings(Json& j, const std::vector<std::string>& keys) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    bool changed = false;
    for (const auto& key : keys) {
      // The search goes on one past the match because the mask starts with the key's own first
      // characters. For a key like "abc" the result "abc..." contains the key again, and searching
      // from the same place would never end.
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

Json backend_error(const std::string& message) {
  return Json{{"success", false}, {"message", message}, {"data", nullptr}};
}

// Completion handler for the spawned coroutines: a null pointer means a normal end. Rethrowing is
// the way to get at the exception's message.
void log_failure(const char* what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log().error(std::string("devbackend ") + what + " failed: " + e.what());
  }
}

// A path equal to the prefix gives an empty view, which differs from the nothing returned when the
// prefix does not match.
std::optional<std::string_view> after_prefix(std::string_view path, std::string_view prefix) {
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

// HEAD is routed like GET; handle() removes the body from the answer afterwards.
bool is_get(const Request& req) { return req.method() == http::verb::get || req.method() == http::verb::head; }

}  // namespace detail

// ------------------------------------------------------------- lifecycle

void DevBackend::Impl::start() {
  // A stopped server cannot be started again, because stop() destroys the io context that the rest
  // of this method needs.
  if (running || stopped) return;
  // The files are read before the port is opened, so an unreadable one makes start() throw while
  // nothing is listening yet.
  for (const auto& file : opts.push_files) {
    outbox.push_back({Outgoing::Kind::message, read_file(file)});
    note_pushed(outbox.back().data);
  }

  fs::path pages = opts.pages_dir.empty() ? fs::path(KORVANE_DEVBACKEND_PAGES_DIR) : opts.pages_dir;
  std::error_code ec;
  pages_root = fs::canonical(pages, ec);
  if (ec) log().warning("devbackend: pages directory " + pages.string() + " not found; /pages/ answers 404");

  if (!opts.tls_cert.empty() || !opts.tls_key.empty()) {
    if (opts.tls_cert.empty() || opts.tls_key.empty())
      throw std::invalid_argument("TLS needs both a certificate and a key");
    // From here on tls holds a value, which is what makes serve_connection look for a TLS hello on
    // each new connection.
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(opts.tls_cert.string());
    tls->use_private_key_file(opts.tls_key.string(), ssl::context::pem);
    tls_enabled = true;
  }

  tcp::endpoint endpoint(asio::ip::make_address(opts.host), opts.port);
  acceptor.emplace(*io);
  acceptor->open(endpoint.protocol());
  // Lets a restarted server bind its port again while old connections on it are still in
  // TIME_WAIT.
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen();
  // Read back from the socket because port 0 asks the system to pick a free one.
  bound_port = acceptor->local_endpoint().port();

  // co_spawn only queues the coroutine; it starts to run when the thread below calls io->run().
  // The pending accept then keeps run() from returning.
  asio::co_spawn(*io, accept_loop(), [](std::exception_ptr e) { log_failure("accept loop", e); });
  if (opts.close_after_idle >= 0)
    asio::co_spawn(*io, idle_watch(), [](std::exception_ptr e) { log_failure("idle watch", e); });
  running = true;
  thread = std::thread([this] { io->run(); });
}

void DevBackend::Impl::stop() {
  // The exchange lets only the first call through. That call joins the server thread, so it must
  // not come from that thread.
  if (stopped.exchange(true)) return;
  if (running) {
    // run() returns without finishing suspended coroutines. After the join no handler runs any
    // more, so the members below can be torn down; the acceptor goes before the io context it was
    // built on.
    io->stop();
    thread.join();
    running = false;
  }
  link.reset();
  outbox.clear();
  acceptor.reset();
  io.reset();  // destroys the suspended connections with their sockets
  // Written after the server thread has ended, so nothing can be added to the record any more.
  if (!opts.record_file.empty()) write_record_quietly();
}

void DevBackend::Impl::write_record_quietly() {
  try {
    write_record(opts.record_file);
  } catch (const std::exception& e) {
    log().error(std::string("devbackend: cannot write the record file: ") + e.what());
  }
}

Json DevBackend::Impl::record() const {
  Json out = Json::object();
  std::vector<std::string> keys;
  {
    std::lock_guard lock(m);
    Json frames = Json::array();
    for (const auto& f : frames_) {
      Json headers = Json::object();
      // When a header repeats within a frame, its first value is kept.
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
    // The keys are collected under the same lock as the data, so both belong to the same moment.
    // Masking then works on the copy and leaves the stored record as it was.
    keys = keys_to_mask();
  }
  mask_strings(out, keys);
  return out;
}

void DevBackend::Impl::write_record(const fs::path& file) const {
  std::string text = dump(record());
  // Pretty-printed for people reading the demo's results.
  text = Json::parse(text).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // The text goes to a temporary file beside the target and is renamed over it, so a reader sees
  // the old file or the complete new one. The inner block closes the stream before the rename.
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out << text;
    // A stream reports failed writes only through its state. Without this check, a full disk would
    // let a truncated file replace the good one.
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

// ------------------------------------------------------------- HTTP side

asio::awaitable<void> DevBackend::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      // A cancelled accept or a closed acceptor ends the loop; after other errors the server goes
      // on accepting.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    // Each connection runs in its own coroutine, so one that waits or throws does not hold up the
    // accept loop.
    asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket)),
                   [](std::exception_ptr e) { log_failure("connection", e); });
  }
}

asio::awaitable<void> DevBackend::Impl::serve_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  if (tls) {
    // One port serves both: a TLS client hello is told apart by its first bytes.
    stream.expires_after(std::chrono::seconds(30));
    // The bytes read for the detection stay in buffer. They must be passed on, to the handshake or
    // to serve_http, or the start of the request would be lost.
    auto [ec, is_tls] = co_await beast::async_detect_ssl(stream, buffer, use_tuple);
    if (ec) co_return;
    if (is_tls) {
      beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
      auto [hec, used] = co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), use_tuple);
      if (hec) co_return;
      // Only what the handshake used is dropped; bytes after it belong to the first request.
      buffer.consume(used);
      co_await serve_http(std::move(secure), std::move(buffer));
      co_return;
    }
  }
  co_await serve_http(std::move(stream), std::move(buffer));
}

template <class Stream>
asio::awaitable<void> DevBackend::Impl::serve_http(Stream stream, beast::flat_buffer buffer) {
  for (;;) {
    // Set once per request, this deadline stays in force for later operations on the stream until
    // the next round. An idle kept-alive connection therefore ends after five minutes.
    beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(5));
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // The header is read apart from the body so that a client waiting for "100 Continue" can be
    // answered before it sends the body.
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    // libcurl asks before sending a large body (a screenshot upload) and
    // would otherwise wait a second for the go-ahead.
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_ahead{http::status::continue_, 11};
      std::tie(ec, n) = co_await http::async_write(stream, go_ahead, use_tuple);
    }
    if (!ec && !parser.is_done()) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      // The rest of the oversized body is still unread, so the connection cannot carry another
      // request and is closed after the 413. Other read errors end it without an answer.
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
      // The five-minute deadline would otherwise stay armed and cut off a long-lived WebSocket
      // link.
      beast::get_lowest_layer(stream).expires_never();
      co_await run_link(std::move(stream), std::move(req));
      co_return;
    }
    note_activity();
    // Registered files are looked up ahead of handle(), so they hide a built-in route at the same
    // path and the injected faults do not touch them. Other methods on such a path go on to
    // handle().
    if (auto served = served_files_.find(target_path(req.target()));
        served && (req.method() == http::verb::get || req.method() == http::verb::head)) {
      // Recorded here because this branch skips handle(), which records the other requests.
      change([&] { rest_.push_back(entry_of(req)); });
      if (!co_await detail::deliver_served(stream, req, *served, kServerName)) co_return;
      continue;
    }
    std::optional<Response> res = co_await handle(req);
    note_activity();
    beast::error_code ignored;
    // No response means an injected fault asked for a dropped connection, so the socket is closed
    // without sending a byte.
    if (!res) {
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
      co_return;
    }
    bool keep_alive = res->keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, *res, use_tuple);
    if (wec || !keep_alive) {
      // Closing only the sending side lets the client read the whole response before it sees the
      // end of the stream.
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Without a "?" find returns npos and the whole target is kept. The result is still
// percent-encoded and points into the target's storage.
std::string_view DevBackend::Impl::target_path(std::string_view target) { return target.substr(0, target.find('?')); }

Response DevBackend::Impl::make_response(const Request& req, http::status status, std::string body, std::string content_type) {
  Response res{status, req.version()};
  res.set(http::field::server, kServerName);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  // Mirrors the client's wish; serve_http reads it back from the response to decide whether to
  // keep the connection.
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so the body must be in place first.
  res.prepare_payload();
  return res;
}

Response DevBackend::Impl::json(const Request& req, int status, const Json& body) {
  return make_response(req, static_cast<http::status>(status), dump(body), "application/json");
}

// The path is stored without its query, which has a field of its own: "/a?x=1" gives "/a" and
// "x=1". Repeated header fields are all kept.
RestRequest DevBackend::Impl::entry_of(const Request& req) {
  std::string target(req.target());
  std::size_t q = target.find('?');
  RestRequest entry{std::string(req.method_string()), target.substr(0, q), req.body(),
                    q == std::string::npos ? "" : target.substr(q + 1), {}};
  for (const auto& field : req) entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return entry;
}

// Records the request, then applies a matching fault, then a scripted model delay, and only then
// routes. Returning nothing tells serve_http to drop the connection.
asio::awaitable<std::optional<Response>> DevBackend::Impl::handle(const Request& req) {
  RestRequest entry = entry_of(req);
  std::optional<Fault> fault;
  change([&] {
    rest_.push_back(entry);
    // The longest matching prefix wins.
    std::size_t best = 0;
    Fault* chosen = nullptr;
    // With faults on "/api" and "/api/test-logs", a request for "/api/test-logs/save" takes the
    // second. Once its count has reached 0 it is passed over and "/api" applies.
    for (auto& [prefix, f] : faults_)
      if (f.times != 0 && entry.path.rfind(prefix, 0) == 0 && (chosen == nullptr || prefix.size() > best)) {
        chosen = &f;
        best = prefix.size();
      }
    if (chosen) {
      // The fault is copied because the coroutine may suspend below, and the map can change
      // meanwhile.
      fault = *chosen;
      // A positive count is used up one request at a time; a negative one never runs out.
      if (chosen->times > 0) --chosen->times;
    }
  });

  if (fault) {
    // The delay comes first and combines with the other effects. A fault that only sets a delay
    // falls through to the normal answer.
    if (fault->delay_seconds > 0) co_await sleep_for(fault->delay_seconds);
    if (fault->drop_connection) co_return std::nullopt;
    if (fault->status != 0 || fault->empty_body || fault->non_json_body || fault->body) {
      // A status of 0 means unset, so a fault that changes only the body answers 200. If several
      // body options are set, the empty body wins, then the given body, then the HTML page.
      int status = fault->status != 0 ? fault->status : 200;
      if (fault->empty_body) co_return make_response(req, static_cast<http::status>(status), "", "application/json");
      if (fault->body) co_return make_response(req, static_cast<http::status>(status), *fault->body, "application/json");
      if (fault->non_json_body)
        co_return make_response(req, static_cast<http::status>(status),
                                "<html><body><h1>Something went wrong</h1></body></html>", "text/html");
      co_return json(req, status, backend_error("Injected failure"));
    }
  }
  std::optional<ModelReply> scripted;
  if (entry.path.rfind("/v1beta/models/", 0) == 0 && req.method() == http::verb::post) {
    // The scripted reply is fetched here because route() is an ordinary function and could not
    // wait out the stall.
    scripted = model_script_.answer(ModelScript::prompt_of(req.body()));
    if (scripted && scripted->stall_seconds > 0) co_await sleep_for(scripted->stall_seconds);
  }
  Response res = route(req, entry.path, scripted);
  if (req.method() == http::verb::head) {
    // The length is taken before the body is cleared, so HEAD announces the same Content-Length
    // that GET would.
    auto size = res.body().size();
    res.body().clear();
    res.content_length(size);
  }
  co_return res;
}

Response DevBackend::Impl::method_not_allowed(const Request& req, const char* allow) {
  Response res = json(req, 405, backend_error("Request method '" + std::string(req.method_string()) + "' is not supported"));
  res.set(http::field::allow, allow);
  return res;
}

// Suspends only the calling coroutine. A blocking sleep would hold up all connections, since a
// single thread runs the io context.
asio::awaitable<void> DevBackend::Impl::sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(use_tuple);
}

// Each service answers the paths it owns; the first that does wins.
Response DevBackend::Impl::route(const Request& req, const std::string& path, const std::optional<ModelReply>& scripted) {
  if (auto res = route_rest_api(req, path)) return std::move(*res);
  if (auto res = route_cdn(req, path)) return std::move(*res);
  if (auto res = route_model(req, path, scripted)) return std::move(*res);
  if (auto res = route_pages(req, path)) return std::move(*res);
  if (auto res = route_run_report(req, path)) return std::move(*res);
  // Plans answer GET and HEAD only; other methods on the same path go on to the 404 below.
  if (auto plan = is_get(req) ? jmeter_plans.answer(path) : std::nullopt)
    return make_response(req, static_cast<http::status>(plan->status), plan->body, plan->content_type);
  if (path == "/") return json(req, 200, Json{{"service", kServerName}});
  return json(req, 404, backend_error("No handler found for " + std::string(req.method_string()) + " " + path));
}

}  // namespace korvane::devbackend
