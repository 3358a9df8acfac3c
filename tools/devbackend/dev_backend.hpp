#pragma once
// The reference backend: a stand-in for everything outside the agent that
// cannot run on a test machine (the backend's STOMP-over-WebSocket link and
// REST API, the CDN, the generative-model service, a page server). It speaks
// the real protocols over real sockets on one port, keeps everything it
// receives in memory for tests, and has knobs to misbehave on purpose.
//
// Everything below is thread-safe: tests call it from their own thread while
// the server runs on its own.

#include "devbackend/jmeter_plans.hpp"
#include "devbackend/served_files.hpp"
#include "devbackend/model_script.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::devbackend {

/// One STOMP frame as the agent sent it (headers in the order received).
struct Frame {
  std::string command;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// Value of the first header of that name, or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

/// One HTTP request (not the WebSocket upgrade). `path` is the target before
/// any "?" exactly as received (still percent-encoded); `body` is the exact text.
struct RestRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

/// One file received by the CDN upload endpoint.
struct Upload {
  std::string path;          // upload target, e.g. "/cdn/file/1/10"
  std::string filename;      // file name of the form part
  std::string bytes;         // the file's content
  std::string field_name;    // name of the form part ("file")
  std::string content_type;  // content type of the form part
  std::string cdn_url;       // the address handed back
};

/// Misbehaviour for HTTP requests whose path starts with a given prefix.
/// The delay comes first; then the connection is dropped, or the status and
/// body given here are sent instead of the normal answer.
struct Fault {
  int status = 0;               // 0 = the normal status (or 200 with a faulty body)
  bool empty_body = false;      // answer with no body at all
  bool non_json_body = false;   // answer with a body that is not JSON
  std::optional<std::string> body;  // answer with exactly this JSON body text
  double delay_seconds = 0;     // wait before answering (asynchronously)
  bool drop_connection = false; // close the TCP connection without answering
  int times = -1;               // how many requests it hits; <0 = every one
};

/// How the server answers the agent's CONNECT frame.
enum class ConnectReply {
  connected,       // CONNECTED with LF line ends
  connected_crlf,  // CONNECTED with CR LF line ends
  error,           // an ERROR frame, then a normal close
  never,           // no answer at all (the link stays open)
  garbage,         // a text message that is no STOMP frame
  binary,          // the CONNECTED frame sent as a binary message
  close_normal,    // close with 1000 instead of answering
  drop,            // drop the TCP connection instead of answering
};

enum class ModelMode {
  normal,            // the scripted replies, in order
  error_status,      // an error status with the service's error body
  empty_candidates,  // {"candidates": []}
  blocked,           // {"promptFeedback": {"blockReason": "SAFETY"}}, no candidates
};

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;                        // 0 = any free port
  std::vector<std::string> api_keys;              // empty = accept any key
  std::vector<std::filesystem::path> push_files;  // pushed in order once the agent subscribed
  double close_after_idle = -1;                   // seconds; <0 = never
  std::filesystem::path record_file;              // written on stop and whenever a link closes
  std::filesystem::path pages_dir;                // empty = <source>/tests/pages
  bool print_records = false;                     // one readable stdout line per record and frame
  std::filesystem::path tls_cert, tls_key;        // both set: https/wss as well (same port)
  std::vector<std::string> model_api_keys;        // empty = any non-empty x-goog-api-key
  std::filesystem::path screenshot_dir;           // the agent's local screenshots, shown by the run report
};

class DevBackend {
 public:
  explicit DevBackend(Options options = {});
  ~DevBackend();  // stops and joins
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  /// Binds, listens and runs the server on its own thread. Throws when the
  /// port cannot be bound or the TLS files cannot be loaded.
  void start();
  /// Stops serving, joins the thread, writes the record file. Idempotent.
  void stop();

  unsigned short port() const;
  /// "http://127.0.0.1:PORT" ("https://..." when TLS is configured).
  std::string http_base_url() const;
  /// "ws://127.0.0.1:PORT/ws-message/websocket" ("wss://..." with TLS).
  std::string ws_url() const;
  /// Base of the CDN upload addresses: http_base_url() + "/cdn/file".
  std::string cdn_base_url() const;

  // ---- link -------------------------------------------------------------
  /// A MESSAGE frame with this JSON body on the agent's topic. Queued until
  /// the agent has subscribed; everything queued goes out in order.
  void push_message(const nlohmann::ordered_json& message);
  /// A MESSAGE frame with this exact body text (may be invalid JSON).
  void push_message_text(std::string body);
  /// An arbitrary text message (CR LF frames, garbage, ERROR frames...).
  void push_raw_text(std::string text);
  /// A frame built from its parts (LF line ends, NUL at the end).
  void push_frame(const Frame& frame);
  void push_binary(std::string bytes);
  /// Closes the current link after everything queued before it: with 1000
  /// when normal, otherwise by dropping the TCP connection. Goes out at once
  /// when nothing is queued, even before the agent has subscribed.
  void close_link(bool normal = true);
  /// Closes the current link as some STOMP servers do: a close frame with
  /// 1000, and the TCP connection dropped right after it, without waiting
  /// for the agent's answering close frame.
  void close_link_then_drop();
  void set_connect_reply(ConnectReply reply);
  /// Links opened from now on get pinged after `idle_timeout / 2` without
  /// traffic and are dropped when nothing, not even the pong, arrives within
  /// the other half, as proxies that enforce pongs do. 0 turns it off.
  void set_link_keepalive(std::chrono::milliseconds idle_timeout);
  /// Links opened from now on answer CONNECT with "heart-beat:I,I" and keep
  /// what that agrees with the agent's offer, as standard STOMP servers do:
  /// the larger of the two values each way; a line end goes to the agent at
  /// its interval, and the link is closed (1000) when no text message came
  /// from the agent for twice the interval agreed for its side. WebSocket
  /// pings do not count. 0 turns it off (CONNECTED then says "0,0").
  void set_heart_beat(std::chrono::milliseconds interval);
  /// Heart-beats (messages made only of line ends) received from agents.
  int heart_beats_received() const;
  /// Links dropped because the agent stayed silent past the keep-alive or
  /// past the agreed heart-beat.
  int links_timed_out() const;
  /// The current link goes silent without closing, like a backend that hangs
  /// or a peer whose network vanished: nothing more is read from it (so pings
  /// go unanswered) and nothing is written; its TCP connection stays open
  /// until the backend stops. Links opened later behave normally.
  void silence_link();
  /// WebSocket pings received from agents so far, all links together.
  int pings_received() const;
  /// Messages written into link sockets so far (all kinds, all links); a
  /// message counts once the socket took all of it.
  int messages_written() const;

  bool wait_for_subscription(std::chrono::milliseconds timeout) const;
  /// Polls `pred` (called without any lock held) until it holds or time runs out.
  bool wait_until(const std::function<bool(const DevBackend&)>& pred, std::chrono::milliseconds timeout) const;

  /// Every frame the agent sent, in order of arrival, all links together.
  std::vector<Frame> frames() const;
  /// Frames of one command (e.g. "SEND").
  std::vector<Frame> frames(std::string_view command) const;
  /// Bodies of the SEND frames to one destination, in order.
  std::vector<std::string> sent_bodies(std::string_view destination) const;
  bool subscribed() const;
  /// WebSocket connections accepted / ended so far.
  int links_opened() const;
  int links_closed() const;
  /// Links that the agent ended with a WebSocket close frame.
  int close_frames_received() const;

  // ---- REST, CDN, model ---------------------------------------------------
  std::vector<RestRequest> rest_requests() const;
  /// Requests whose path starts with `prefix`.
  std::vector<RestRequest> rest_requests(std::string_view prefix) const;
  /// The parsed bodies accepted by "/api/test-logs/save" and
  /// "/api/test-logs/detail/save", in order.
  std::vector<nlohmann::ordered_json> test_logs() const;
  std::vector<nlohmann::ordered_json> test_log_details() const;
  std::vector<Upload> uploads() const;

  void set_global_param(const std::string& project_id, const std::string& key, nlohmann::ordered_json value);
  std::optional<nlohmann::ordered_json> global_param(const std::string& project_id, const std::string& key) const;

  /// JMeter plans served under "/jmeter/plans/" and the sampler's target.
  JmeterPlans& jmeter_plans();

  void set_fault(const std::string& path_prefix, Fault fault);
  void clear_faults();

  /// Serves `file` at `path` (percent-encoded as requested, without the
  /// query) for GET and HEAD until replaced or removed; answers its address.
  /// Requests are kept like every other; faults of set_fault do not apply.
  std::string serve_file(const std::string& path, ServedFile file);
  void remove_served_file(const std::string& path);
  /// The options that GET /select2/<name>?q=<term> searches.
  void set_option_list(const std::string& name, std::vector<std::string> options);

  /// Model replies, handed out in order; once they run out the last one is
  /// repeated (an empty text when none was ever given).
  void add_model_reply(std::string text);
  /// Scripted replies chosen by the prompt's text, asked before the replies
  /// above; it also keeps every prompt the endpoint received.
  ModelScript& model_script();
  /// `status` is used by ModelMode::error_status.
  void set_model_mode(ModelMode mode, int status = 500);

  /// {"frames": [{"command", "headers", "body"}], "rest": [{"method", "path",
  /// "body"}], "uploads": [{"path", "filename", "bytes" (size)}],
  /// "globalParams": {project: {key: {"id", "value"}}}}, with every
  /// API key the agent presented masked as its first 8 characters and "...".
  nlohmann::ordered_json record() const;
  /// Writes record() to the file (through a temporary file and a rename).
  void write_record(const std::filesystem::path& file) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Writes a fresh self-signed certificate (P-256 key, valid for a day, for
/// "localhost" and 127.0.0.1) and its key as PEM files, for tests of https and
/// wss: the certificate file doubles as the client's trust store.
/// `more_names` are further DNS names it is valid for.
void write_self_signed_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                                   const std::vector<std::string>& more_names = {});

/// Text of a STOMP frame: command, "name:value" lines, empty line, body, NUL.
std::string build_frame(const Frame& frame, bool crlf = false);

}  // namespace korvane::devbackend
