/*
 * Keeps the entries in a vector, in the order of their last write. Each access holds the mutex for
 * its whole body and reads return copies, so no caller keeps a reference into the vector after the
 * lock is released.
 */
#include "browser/value_store.hpp"

#include <algorithm>

namespace korvane::browser {

ValueStore& ValueStore::instance() {
  static ValueStore store;
  return store;
}

void ValueStore::write(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  // Rewriting a key also moves it: with a, b stored, writing a leaves b, a.
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
  entries_.emplace_back(key, value);
}

std::optional<std::string> ValueStore::read(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<ValueStore::Entry> ValueStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void ValueStore::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace korvane::browser
