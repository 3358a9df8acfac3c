#include "common/env.hpp"

#include "common/logging.hpp"
#include "platform/environment.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include <mutex>
#include <shared_mutex>

namespace korvane::env {
namespace {

// Reads and writes of our own code are ordered by this lock. Writes belong to
// start-up (and to tests while they are single-threaded): libraries such as
// libcurl read the environment without it, so nothing writes once runs start.
std::shared_mutex& lock() {
  static std::shared_mutex m;
  return m;
}

}  // namespace

std::optional<std::string> get(const char* name) {
  std::shared_lock guard(lock());
  return platform::get_env(name);
}

std::string get_or(const char* name, std::string fallback) {
  auto v = get(name);
  return v ? std::move(*v) : std::move(fallback);
}

double number_or(const char* name, double fallback) {
  const auto text = get(name);
  if (!text || text->empty()) return fallback;
  double value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, ec] = std::from_chars(text->data(), end, value);
  if (ec == std::errc() && stop == end && std::isfinite(value) && value >= 0) return value;
  static std::mutex warned_lock;
  static std::set<std::string> warned;
  std::lock_guard guard(warned_lock);
  if (warned.insert(name).second) {
    logging::get_logger("korvane.settings")
        .warning(std::string(name) + "='" + *text + "' is not a number of at least 0; " + std::to_string(fallback) +
                 " is used.");
  }
  return fallback;
}

void set(const char* name, const std::string& value, bool overwrite) {
  std::unique_lock guard(lock());
  platform::set_env(name, value, overwrite);
}

void unset(const char* name) {
  std::unique_lock guard(lock());
  platform::unset_env(name);
}

}  // namespace korvane::env
