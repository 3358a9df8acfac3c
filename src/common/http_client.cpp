#include "common/http_client.hpp"

#include <curl/curl.h>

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

struct Easy {
  CURL* handle;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  Easy() : handle((global_init(), curl_easy_init())) {
    if (!handle) throw HttpError("curl_easy_init failed");
  }
  ~Easy() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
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

void apply_options(Easy& easy, const std::string& url, const Options& options) {
  curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(easy.handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_MAXREDIRS, 10L);
  // Paths go out as built: curl would otherwise squash "%2E%2E" segments.
  curl_easy_setopt(easy.handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // One connection per request, closed afterwards.
  curl_easy_setopt(easy.handle, CURLOPT_FORBID_REUSE, 1L);
  for (const auto& [name, value] : options.headers) {
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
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
    HttpError err(std::string(error[0] ? error : curl_easy_strerror(code)));
    err.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    throw err;
  }
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &response.status);
  char* ct = nullptr;
  curl_easy_getinfo(easy.handle, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) response.content_type = ct;
  return response;
}

}  // namespace

Response request(const std::string& method, const std::string& url, const std::string& body,
                 const std::string& content_type, const Options& options) {
  Easy easy;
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
  return perform(easy, &sink);
}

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
  Easy easy;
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

}  // namespace korvane::http
