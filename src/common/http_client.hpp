#pragma once
// Plain HTTP over libcurl for the REST API, the CDN, downloads and the model
// service. request(), get(), post_json(), put_json() and post_file() go over
// the calling thread's kept-alive connections (a fresh curl handle per
// request on the thread's shared connection cache; a connection idle for
// 60 s is replaced); download() and
// get_streamed() use a connection of their own per call. Status codes never throw; only
// a transport failure (refused, reset, timed out, bad URL) does; callers that
// treat an error status as a failure use raise_for_status().
//
// Every request follows the process's proxy policy (common/proxy.hpp):
// through the proxy it names for the URL, else direct; loopback is always
// direct.
//
// Only http and https are spoken, redirects included: addresses often come
// from test definitions, and a file:// or other scheme there must not read
// local files or reach other services.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvane::http {

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  /// Limit for the whole request, transfer included; zero means none.
  std::chrono::milliseconds total_timeout{60'000};
  std::vector<std::pair<std::string, std::string>> headers;
  /// The request must reach the server at most once. libcurl sends a request
  /// again by itself when a reused connection dies before any answer byte,
  /// though the server may have acted on it; such a request goes over a new
  /// connection instead (kept for the requests after it), at the cost of a
  /// connect, and a failure is the caller's to report.
  bool at_most_once = false;
  /// Redirects are followed only within the request's origin (scheme, host
  /// and port); one anywhere else, http from https included, is an HttpError.
  /// For requests that carry a secret in a header.
  bool same_origin_redirects = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  bool ok() const { return status >= 200 && status < 300; }
};

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  bool timed_out = false;
  /// StreamOptions::cancelled ended the transfer.
  bool cancelled = false;
};

/// An answer with an error status (400 and above), raised by raise_for_status.
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(long status_code, const std::string& what) : HttpError(what), status(status_code) {}
  long status;
};

/// Throws HttpStatusError for a status of 400 or more, with the text
/// "<status> Client Error for url: <url>" (4xx) or "... Server Error ..." (5xx).
void raise_for_status(const Response& response, const std::string& url);

Response get(const std::string& url, const Options& options = {});
Response post_json(const std::string& url, const std::string& json_body, const Options& options = {});
Response put_json(const std::string& url, const std::string& json_body, const Options& options = {});
/// Any method with an optional body and its content type.
Response request(const std::string& method, const std::string& url, const std::string& body,
                 const std::string& content_type, const Options& options = {});

/// multipart/form-data with one file part.
Response post_file(const std::string& url, const std::string& field_name, const std::filesystem::path& file,
                   const std::string& filename, const Options& options = {});
/// The same with the part's own content type (e.g. "image/png").
Response post_file(const std::string& url, const std::string& field_name, const std::filesystem::path& file,
                   const std::string& filename, const std::string& part_content_type, const Options& options = {});

/// Streams the body into `target` (created or truncated). Returns the response
/// with an empty body; on a transport failure the partial file is removed.
Response download(const std::string& url, const std::filesystem::path& target, const Options& options = {});

/// How a streamed GET hands its body over.
struct StreamOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  /// Ends the request with a timed-out HttpError when no byte has come for
  /// this long (waiting for the answer's head included); zero means never.
  std::chrono::milliseconds stall_timeout{0};
  /// Limit for the whole transfer; zero means none.
  std::chrono::milliseconds total_timeout{0};
  /// Ends the request with an HttpError once the body would grow past this
  /// many bytes (announced or received); zero means no cap.
  std::uint64_t max_bytes = 0;
  /// Largest piece handed to `on_chunk`.
  std::size_t chunk_size = 8192;
  /// Asked while the transfer runs (at least about once a second, stalls
  /// and the connect included); true ends it with an HttpError whose
  /// `cancelled` is set.
  std::function<bool()> cancelled;
  /// Called after each piece that arrives: the body's bytes so far, and the
  /// length the answer announced (nothing when it did not say).
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> announced)> progress;
};

/// GET that hands the body over piece by piece. An answer whose status is
/// not 2xx throws HttpStatusError before anything is handed over. Otherwise
/// `on_start` runs once (also for an empty body) before the first piece. An
/// exception thrown by either callback stops the transfer and leaves here
/// unchanged; transport failures throw HttpError.
Response get_streamed(const std::string& url, const StreamOptions& options, const std::function<void()>& on_start,
                      const std::function<void(std::string_view)>& on_chunk);

/// Percent-encodes one path segment (everything but unreserved characters;
/// the dot-only segments "." and ".." too, so they never act as path steps).
std::string encode_path_segment(std::string_view segment);

/// "%XX" sequences decoded; a "%" that starts no such sequence stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace korvane::http
