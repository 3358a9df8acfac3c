#include "webdriver/http/transport.hpp"

#include <curl/curl.h>

#include "platform/trust_store.hpp"
#include "webdriver/errors.hpp"

namespace korvane::webdriver {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

// The session's connection cache lives in a share handle; every request
// gets a fresh easy handle on it. A reused easy handle keeps state of its
// last transfer (libcurl 7.88 reads a freed header of the previous answer
// when the next one starts with a folded header line). The share is only
// touched under the transport's mutex, so it needs no lock callbacks.
struct HttpTransport::Handle {
  CURLSH* share = nullptr;
  curl_slist* headers = nullptr;
  ~Handle() {
    if (share) curl_share_cleanup(share);
    if (headers) curl_slist_free_all(headers);
  }
};

namespace {

struct Easy {
  CURL* curl = curl_easy_init();
  ~Easy() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

HttpTransport::HttpTransport(std::string base_url, TransportOptions options)
    : base_url_(std::move(base_url)), options_(options), handle_(std::make_unique<Handle>()) {
  static CurlGlobal global;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  handle_->share = curl_share_init();
  if (!handle_->share) throw DriverUnreachableException("cannot create an HTTP connection cache");
  curl_share_setopt(handle_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(handle_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(handle_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // An empty Expect header stops curl from waiting for "100 Continue" on
  // larger bodies, which drivers never send.
  handle_->headers = curl_slist_append(handle_->headers, "Content-Type: application/json;charset=UTF-8");
  handle_->headers = curl_slist_append(handle_->headers, "Accept: application/json");
  handle_->headers = curl_slist_append(handle_->headers, "Expect:");
}

HttpTransport::~HttpTransport() = default;

HttpResult HttpTransport::request(HttpMethod method, const std::string& path, std::string_view body, bool may_retry) {
  const std::string url = base_url_ + path;
  std::lock_guard lock(mutex_);
  if (before_request_) before_request_();
  for (int attempt = 0;; ++attempt) {
    Easy easy;
    CURL* c = easy.curl;
    if (!c) throw DriverUnreachableException("cannot create an HTTP handle");
    HttpResult result;
    curl_easy_setopt(c, CURLOPT_SHARE, handle_->share);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle_->headers);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    platform::use_system_trust(c);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_PROXY, options_.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    if (!options_.proxy_username.empty() || !options_.proxy_password.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, options_.proxy_username.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, options_.proxy_password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, "korvane-webdriver/1");
    // libcurl silently sends a request again when a reused connection dies
    // before any answer byte. A command that must not run twice (a click,
    // typing, a navigation) therefore never goes over a reused connection;
    // the connection it opens is kept for the commands after it.
    if (!may_retry) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
    switch (method) {
      case HttpMethod::Get:
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Post:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        break;
      case HttpMethod::Delete:
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    ++requests_;
    const CURLcode rc = curl_easy_perform(c);
    long opened = 0;
    if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0) connections_ += opened;
    if (rc == CURLE_OK) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
      if (observer_) observer_(method, path, body, result.status);
      return result;
    }
    // Only a command that may safely run twice is sent again: a click or a
    // navigation that reached the driver before the line dropped must not
    // happen a second time.
    const bool connection_dropped = rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
    if (may_retry && connection_dropped && attempt == 0) continue;
    // libcurl's text cannot tell the proxy from the remote end.
    const std::string via = options_.proxy.empty() ? "" : " (through the proxy " + options_.proxy + ")";
    throw DriverUnreachableException(std::string(method_name(method)) + " " + url + ": " + curl_easy_strerror(rc) + via);
  }
}

void HttpTransport::set_before_request(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_request_ = std::move(hook);
}

void HttpTransport::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace korvane::webdriver
