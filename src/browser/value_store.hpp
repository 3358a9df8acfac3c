#pragma once
// The process-wide value store: an ordered list of text key/value entries that
// text-reading steps write and typing steps and assertions read. Every run and
// every thread of the process shares it, so all access goes through one lock;
// a write (drop every entry of the key, then append) is one step for readers.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::browser {

class ValueStore {
 public:
  using Entry = std::pair<std::string, std::string>;

  /// The one store of the process.
  static ValueStore& instance();

  /// Removes every entry with `key` and appends (key, value) at the end.
  void write(const std::string& key, const std::string& value);
  /// The value of the first entry whose key matches, if any.
  std::optional<std::string> read(const std::string& key) const;
  /// A copy of all entries, in order.
  std::vector<Entry> entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace korvane::browser
