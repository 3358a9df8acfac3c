#pragma once
// Content that tests register on the reference backend: bodies served under
// a path (files to download, scripts for pages) with knobs to misbehave in
// the middle of a transfer, and option lists searched the way a Select2
// widget's ajax source is.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::devbackend {

/// A body served at one path for GET and HEAD, whatever the query string.
/// The knobs act in this order: delay, drop before the head, then the head
/// and the first `pause_after_bytes` bytes of the body, the pause, and either
/// a dropped connection (the body stays cut off) or the rest of the body.
struct ServedFile {
  std::string body;
  std::string content_type = "application/octet-stream";
  int status = 200;                                           // e.g. 404: the body goes out with it
  std::vector<std::pair<std::string, std::string>> headers;   // extra header fields
  double delay_seconds = 0;                                   // before anything is sent
  bool drop_before_head = false;                              // close without answering
  std::optional<std::size_t> pause_after_bytes;               // body bytes sent before the pause
  double pause_seconds = 0;                                   // a stalled transfer
  bool drop_after_pause = false;                              // close instead of sending the rest
  std::size_t bytes_per_second = 0;                           // a slow link: the body in tenths of this; 0: at once
};

/// The registry behind DevBackend::serve_file. Thread-safe.
class ServedFiles {
 public:
  void put(std::string path, ServedFile file);
  void remove(const std::string& path);
  /// The file registered at `path` (the request's path, still percent-encoded).
  std::optional<ServedFile> find(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ServedFile, std::less<>> files_;
};

/// Named option lists answered in the shape a Select2 ajax source expects:
/// {"results": [{"id", "text"}...], "pagination": {"more": false}}. Thread-safe.
class OptionLists {
 public:
  void set(std::string name, std::vector<std::string> options);
  /// The options of `name` containing `term` (ASCII letters compared without
  /// case; every option for an empty term), or nothing for an unknown list.
  std::optional<nlohmann::ordered_json> search(std::string_view name, std::string_view term) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>, std::less<>> lists_;
};

/// The value of `name` in a query string ("a=1&q=x+y"), "+" and %XX decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace korvane::devbackend
