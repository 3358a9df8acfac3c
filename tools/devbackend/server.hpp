#pragma once
// Inside of the reference backend, shared by the files of its services: the
// one server's state and the declarations of its parts. Each service keeps
// its endpoints in its own file (rest_api.cpp, cdn.cpp, model_service.cpp,
// pages.cpp, link.cpp); server.cpp holds the listener, the routing and the
// fault knobs. Not part of the public interface (dev_backend.hpp).

#include "devbackend/dev_backend.hpp"
#include "devbackend/global_params.hpp"

#include "common/logging.hpp"
#include "devbackend/jmeter_plans.hpp"
#include "devbackend/model_script.hpp"
#include "devbackend/served_files.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

namespace detail {

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kWsPath = "/ws-message/websocket";
inline constexpr std::string_view kTopicPrefix = "/topic/message/";
inline constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;
inline constexpr const char* kServerName = "korvane-devbackend";

logging::Logger& log();
std::string dump(const Json& j);
bool starts_with_ci(std::string_view text, std::string_view prefix);
std::vector<std::string_view> split(std::string_view text, char sep);
std::optional<std::string> pct_decode(std::string_view s);
std::string shorten(std::string text, std::size_t limit = 200);
std::string text_of(const Json& j, const char* member);
std::string read_file(const fs::path& file);
// Replaces every occurrence of each key in every string of the value.
void mask_strings(Json& j, const std::vector<std::string>& keys);
Json backend_error(const std::string& message);
void log_failure(const char* what, std::exception_ptr error);
/// The rest of `path` after `prefix`, or nothing when it does not start so.
std::optional<std::string_view> after_prefix(std::string_view path, std::string_view prefix);
/// GET or HEAD (HEAD is answered like GET without the body).
bool is_get(const Request& req);

struct Outgoing {
  enum class Kind { text, binary, message, close_normal, drop, close_then_drop };
  Kind kind;
  std::string data;
  bool is_close() const { return kind == Kind::close_normal || kind == Kind::drop || kind == Kind::close_then_drop; }
};

// One WebSocket link. Touched only on the server thread.
struct LinkBase {
  explicit LinkBase(const asio::any_io_executor& ex) : signal(ex) {}
  virtual ~LinkBase() = default;
  /// Ends whatever is pending on the socket; the socket itself stays open.
  virtual void cancel_pending() = 0;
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
  bool silent = false;        // reads and writes nothing more; the socket stays open
  bool held = false;          // the reader has stopped for the silence
  std::string key;
  std::string subscription_id;
  SteadyClock::time_point subscribed_at;
  // The heart-beats agreed at CONNECT (0: none that way) and when the last
  // text message went each way.
  std::chrono::milliseconds beat_to_agent{0}, beat_from_agent{0};
  SteadyClock::time_point last_text_in = SteadyClock::now(), last_text_out = SteadyClock::now();
};

template <class Stream>
struct Link : LinkBase {
  explicit Link(Stream&& stream) : LinkBase(stream.get_executor()), ws(std::move(stream)) {}
  void cancel_pending() override { beast::get_lowest_layer(ws).cancel(); }
  websocket::stream<Stream> ws;
};

struct StoredFile {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

}  // namespace detail

using namespace detail;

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
  std::vector<std::chrono::system_clock::time_point> log_times_, detail_times_;  // arrival of each
  std::vector<Json> pushed_;  // request messages pushed to the agent, for the run report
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
  int links_opened_ = 0, links_closed_ = 0, links_timed_out_ = 0, pings_received_ = 0;
  int messages_written_ = 0;
  std::chrono::milliseconds keepalive_{0};  // 0 = no pings
  std::chrono::milliseconds heart_beat_{0};  // 0 = CONNECTED offers none
  int heart_beats_received_ = 0;
  int close_frames_received_ = 0;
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

  // lifecycle and the record (server.cpp)
  void start();
  void stop();
  void write_record_quietly();
  Json record() const;
  void write_record(const fs::path& file) const;

  // the STOMP link (link.cpp)
  void note_activity();
  void pump();
  void enqueue(Outgoing item);
  void reply_error(LinkBase& l, const std::string& message);
  void record_frame(const Frame& frame);
  void on_text(LinkBase& l, const std::string& text);
  void on_connect(LinkBase& l, const Frame& frame);
  template <class Stream>
  asio::awaitable<void> write_loop(std::shared_ptr<Link<Stream>> l);
  template <class Stream>
  asio::awaitable<void> run_link(Stream stream, Request req);
  asio::awaitable<void> idle_watch();
  asio::awaitable<void> keep_heart_beats(std::shared_ptr<LinkBase> l);

  // HTTP serving, faults and routing (server.cpp)
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(tcp::socket socket);
  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream, beast::flat_buffer buffer);
  static std::string_view target_path(std::string_view target);
  Response make_response(const Request& req, http::status status, std::string body, std::string content_type);
  Response json(const Request& req, int status, const Json& body);
  static RestRequest entry_of(const Request& req);
  asio::awaitable<std::optional<Response>> handle(const Request& req);
  Response method_not_allowed(const Request& req, const char* allow);
  asio::awaitable<void> sleep_for(double seconds);
  Response route(const Request& req, const std::string& path, const std::optional<ModelReply>& scripted);

  // backend REST API: test logs and global parameters (rest_api.cpp)
  std::optional<Response> require_json_body(const Request& req, Json& body);
  Response save_log(const Request& req, bool detail);
  Response update_param(const Request& req);
  Response read_param(const Request& req, std::string_view rest);
  std::optional<Response> route_rest_api(const Request& req, const std::string& path);

  // CDN uploads and downloads (cdn.cpp)
  Response upload(const Request& req, const std::string& path, std::string_view rest);
  Response cdn_file(const Request& req, std::string_view rest);
  std::optional<Response> route_cdn(const Request& req, const std::string& path);

  // generative-model service (model_service.cpp)
  Response generate(const Request& req, std::string_view rest, const std::optional<ModelReply>& scripted);
  std::optional<Response> route_model(const Request& req, const std::string& path, const std::optional<ModelReply>& scripted);

  // pages, downloads and option lists (pages.cpp)
  Response static_file(const Request& req, const fs::path& root, std::string_view rest, bool attachment);
  std::optional<Response> route_pages(const Request& req, const std::string& path);

  // the run report (run_report_page.cpp; the page itself: run_report.cpp)
  std::optional<Response> route_run_report(const Request& req, const std::string& path);
  fs::path screenshot_root() const;
  std::optional<std::string> local_screenshot_address(const std::string& shot) const;
  void note_pushed(const std::string& body);
};

}  // namespace korvane::devbackend
