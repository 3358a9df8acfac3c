#include "common/http_client.hpp"

#include <curl/curl.h>

#include "common/proxy.hpp"
#include "platform/trust_store.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

namespace korvane::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The calling thread's connections for REST, CDN and model requests: a share
// handle holds its connection cache (TLS sessions and DNS answers too), so a
// thread's requests to one host go over one kept-alive connection. Each
// request still gets a fresh easy handle: an easy handle keeps state of its
// last transfer beyond curl_easy_reset, and libcurl 7.88 reads a freed
// header of the previous answer when the next answer starts with a folded
// header line. Only this thread uses its share, so it needs no locks.
struct ThreadShare {
  CURLSH* share = nullptr;
  bool busy = false;
  ~ThreadShare() {
    if (share) curl_share_cleanup(share);
  }
  CURLSH* get() {
    if (!share) {
      share = curl_share_init();
      if (share) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      }
    }
    return share;
  }
};
thread_local ThreadShare this_thread_share;

// One request's handle: on the thread's kept connections when asked for (and
// no other request of this thread holds them), else with connections of its
// own, closed after the request.
struct Easy {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  bool kept = false;
  // The proxy the request goes through (host:port), empty when direct: a
  // failure names it, since libcurl's own text names only its address and
  // calls it the server.
  std::string via;
  explicit Easy(bool use_thread_connections = false) {
    global_init();
    handle = curl_easy_init();
    if (!handle) throw HttpError("curl_easy_init failed");
    auto& t = this_thread_share;
    if (use_thread_connections && !t.busy) {
      if (CURLSH* share = t.get(); share && curl_easy_setopt(handle, CURLOPT_SHARE, share) == CURLE_OK) {
        t.busy = kept = true;
      }
    }
  }
  ~Easy() {
    // The connections stay in the share when the handle goes.
    curl_easy_cleanup(handle);
    if (kept) this_thread_share.busy = false;
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

std::size_t write_string(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t write_file(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::ofstream*>(user);
  out->write(data, static_cast<std::streamsize>(size * n));
  return *out ? size * n : 0;
}

// The process's proxy policy, handed to libcurl explicitly: what libcurl
// reads by itself depends on the spelling (it ignores HTTP_PROXY), and an
// empty proxy keeps it from reading anything. The bypass list goes along so
// that redirects libcurl follows by itself are decided the same way.
void apply_proxy(Easy& easy, const std::string& url) {
  CURL* handle = easy.handle;
  const auto& policy = proxy::process_policy();
  const auto server = policy.for_url(url);
  easy.via = server ? server->address() : std::string();
  curl_easy_setopt(handle, CURLOPT_PROXY, server ? server->url().c_str() : "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, policy.bypass().curl_list().c_str());
  if (server && server->has_credentials()) {
    curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, server->username.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, server->password.c_str());
  }
}

void apply_options(Easy& easy, const std::string& url, const Options& options) {
  curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
  apply_proxy(easy, url);
  curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
  platform::use_system_trust(easy.handle);
  curl_easy_setopt(easy.handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(easy.handle, CURLOPT_FOLLOWLOCATION, options.same_origin_redirects ? 0L : 1L);
  curl_easy_setopt(easy.handle, CURLOPT_MAXREDIRS, 10L);
  // Paths go out as built: curl would otherwise squash "%2E%2E" segments.
  curl_easy_setopt(easy.handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (easy.kept) {
    // A connection idle this long is not reused: servers drop idle ones.
    curl_easy_setopt(easy.handle, CURLOPT_MAXAGE_CONN, 60L);
    // libcurl resends only what went over a reused connection.
    if (options.at_most_once) curl_easy_setopt(easy.handle, CURLOPT_FRESH_CONNECT, 1L);
  } else {
    curl_easy_setopt(easy.handle, CURLOPT_FORBID_REUSE, 1L);
  }
  for (const auto& [name, value] : options.headers) {
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
}

std::string with_proxy(const Easy& easy, std::string text) {
  if (!easy.via.empty()) text += " (through the proxy " + easy.via + ")";
  return text;
}

Response perform(Easy& easy, std::string* body_sink) {
  if (easy.headers) curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, easy.headers);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy.handle, CURLOPT_ERRORBUFFER, error);
  Response response;
  if (body_sink) {
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, write_string);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &response.body);
  }
  const CURLcode code = curl_easy_perform(easy.handle);
  if (code != CURLE_OK) {
    HttpError err(with_proxy(easy, error[0] ? error : curl_easy_strerror(code)));
    err.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    throw err;
  }
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &response.status);
  char* ct = nullptr;
  curl_easy_getinfo(easy.handle, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) response.content_type = ct;
  return response;
}

// Scheme, host and port in lower case, the default port filled in; empty for
// a URL that cannot be read.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string origin;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = std::string(scheme) + "://" + host + ":" + port;
      for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

Response request_once(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& content_type, const Options& options, std::string* redirect_to);

}  // namespace

Response request(const std::string& method, const std::string& url, const std::string& body,
                 const std::string& content_type, const Options& options) {
  if (!options.same_origin_redirects) return request_once(method, url, body, content_type, options, nullptr);
  std::string current_method = method, current_body = body, target = url;
  for (int hops = 0;; ++hops) {
    std::string location;
    Response response = request_once(current_method, target, current_body, content_type, options, &location);
    if (location.empty() || response.status < 300 || response.status > 399) return response;
    const std::string origin = origin_of(location);
    if (origin.empty() || origin != origin_of(target)) {
      throw HttpError("a redirect to another origin was not followed: " + (origin.empty() ? "an unreadable address" : origin));
    }
    if (hops == 10) throw HttpError("more than 10 redirects");
    // As browsers and libcurl do: 303, and 301/302 after a POST, go on as GET.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && current_method == "POST")) {
      current_method = "GET";
      current_body.clear();
    }
    target = location;
  }
}

namespace {

Response request_once(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& content_type, const Options& options, std::string* redirect_to) {
  Easy easy(true);
  apply_options(easy, url, options);
  if (method == "GET") {
    curl_easy_setopt(easy.handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy.handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (!content_type.empty()) {
    easy.headers = curl_slist_append(easy.headers, ("Content-Type: " + content_type).c_str());
  }
  // Without this curl sends "Expect: 100-continue" for larger bodies and
  // waits for a reply that simple servers never send.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  std::string sink;
  Response response = perform(easy, &sink);
  if (redirect_to) {
    char* location = nullptr;
    curl_easy_getinfo(easy.handle, CURLINFO_REDIRECT_URL, &location);
    if (location) *redirect_to = location;
  }
  return response;
}

}  // namespace

Response get(const std::string& url, const Options& options) { return request("GET", url, {}, {}, options); }

Response post_json(const std::string& url, const std::string& json_body, const Options& options) {
  return request("POST", url, json_body, "application/json", options);
}

Response put_json(const std::string& url, const std::string& json_body, const Options& options) {
  return request("PUT", url, json_body, "application/json", options);
}

Response post_file(const std::string& url, const std::string& field_name, const std::filesystem::path& file,
                   const std::string& filename, const Options& options) {
  return post_file(url, field_name, file, filename, std::string(), options);
}

Response post_file(const std::string& url, const std::string& field_name, const std::filesystem::path& file,
                   const std::string& filename, const std::string& part_content_type, const Options& options) {
  Easy easy(true);
  apply_options(easy, url, options);
  easy.mime = curl_mime_init(easy.handle);
  curl_mimepart* part = curl_mime_addpart(easy.mime);
  curl_mime_name(part, field_name.c_str());
  if (curl_mime_filedata(part, file.c_str()) != CURLE_OK) {
    throw HttpError("cannot read " + file.string());
  }
  curl_mime_filename(part, filename.c_str());
  if (!part_content_type.empty()) curl_mime_type(part, part_content_type.c_str());
  curl_easy_setopt(easy.handle, CURLOPT_MIMEPOST, easy.mime);
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  std::string sink;
  return perform(easy, &sink);
}

Response download(const std::string& url, const std::filesystem::path& target, const Options& options) {
  Easy easy;
  apply_options(easy, url, options);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw HttpError("cannot write " + target.string());
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &out);
  try {
    Response r = perform(easy, nullptr);
    out.close();
    return r;
  } catch (...) {
    out.close();
    std::error_code ec;
    std::filesystem::remove(target, ec);
    throw;
  }
}

namespace {

struct Stream {
  CURL* handle;
  const StreamOptions& options;
  const std::function<void()>& on_start;
  const std::function<void(std::string_view)>& on_chunk;
  std::exception_ptr failure;  // a callback's error, or the status error
  bool started = false;
  long status = 0;
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  bool stalled = false;
  bool cancelled = false;
  std::uint64_t received = 0;
  bool too_large = false;

  // Checks the status before the first piece, so that an error answer's body never reaches the sink.
  bool start() {
    if (started) return true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return false;
    started = true;
    on_start();
    return true;
  }
};

std::size_t stream_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  const std::size_t total = size * n;
  try {
    if (!s->start()) return 0;
    if (s->options.max_bytes && total > s->options.max_bytes - s->received) {
      s->too_large = true;
      return 0;
    }
    s->received += total;
    for (std::size_t at = 0; at < total; at += s->options.chunk_size)
      s->on_chunk(std::string_view(data + at, std::min(s->options.chunk_size, total - at)));
    if (s->options.progress) {
      curl_off_t announced = -1;
      curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      std::optional<std::uint64_t> length;
      if (announced >= 0) length = static_cast<std::uint64_t>(announced);
      s->options.progress(s->received, length);
    }
  } catch (...) {
    s->failure = std::current_exception();
    return 0;
  }
  return total;
}

int stream_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* s = static_cast<Stream*>(user);
  if (s->options.cancelled && s->options.cancelled()) {
    s->cancelled = true;
    return 1;  // aborts the transfer
  }
  const auto clock_now = std::chrono::steady_clock::now();
  if (now != s->last_bytes) {
    s->last_bytes = now;
    s->last_progress = clock_now;
    return 0;
  }
  if (s->options.stall_timeout.count() > 0 && clock_now - s->last_progress >= s->options.stall_timeout) {
    s->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

Response get_streamed(const std::string& url, const StreamOptions& options, const std::function<void()>& on_start,
                      const std::function<void(std::string_view)>& on_chunk) {
  Easy easy;
  apply_options(easy, url, Options{options.connect_timeout, options.total_timeout, {}});
  if (options.max_bytes) {
    // An announced length past the cap fails before any byte is written.
    curl_easy_setopt(easy.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  }
  curl_easy_setopt(easy.handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_BUFFERSIZE, static_cast<long>(std::max<std::size_t>(options.chunk_size, 1024)));
  Stream stream{easy.handle, options, on_start, on_chunk};
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &stream);
  curl_easy_setopt(easy.handle, CURLOPT_XFERINFOFUNCTION, stream_progress);
  curl_easy_setopt(easy.handle, CURLOPT_XFERINFODATA, &stream);
  curl_easy_setopt(easy.handle, CURLOPT_NOPROGRESS, 0L);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy.handle, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(easy.handle);
  if (stream.failure) std::rethrow_exception(stream.failure);
  Response response;
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_WRITE_ERROR && !stream.started) {
    // The write callback refused an error answer's body.
  } else if (stream.cancelled) {
    HttpError err("Cancelled while fetching " + url);
    err.cancelled = true;
    throw err;
  } else if (stream.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw HttpError("Response body larger than " + std::to_string(options.max_bytes) + " bytes from " + url);
  } else if (code != CURLE_OK) {
    HttpError err(with_proxy(easy, stream.stalled ? "Read timed out: no data for " +
                                                        std::to_string(options.stall_timeout.count()) + " ms from " + url
                                                  : std::string(error[0] ? error : curl_easy_strerror(code))));
    err.timed_out = stream.stalled || code == CURLE_OPERATION_TIMEDOUT;
    throw err;
  }
  char* ct = nullptr;
  curl_easy_getinfo(easy.handle, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) response.content_type = ct;
  raise_for_status(response, url);
  if (!response.ok()) {
    throw HttpStatusError(response.status, std::to_string(response.status) + " is no success status for url: " + url);
  }
  stream.start();
  return response;
}

void raise_for_status(const Response& response, const std::string& url) {
  if (response.status < 400) return;
  const char* kind = response.status < 500 ? "Client Error" : "Server Error";
  throw HttpStatusError(response.status, std::to_string(response.status) + " " + kind + " for url: " + url);
}

std::string encode_path_segment(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  // "." and ".." would be taken as path steps and removed or climb a level.
  if (segment == "." || segment == "..") return segment.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(segment.size() * 3);
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace korvane::http
