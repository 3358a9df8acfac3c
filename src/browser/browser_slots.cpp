/*
 * Limits how many local browser sessions run at once with a counter guarded by a mutex, plus a
 * condition variable for callers that must wait. The limit is worked out once from the environment
 * and the core count. A slot is not tied to a thread or session, so each acquire() needs exactly
 * one release() from its caller.
 */
#include "browser/browser_slots.hpp"

#include "common/env.hpp"
#include "common/logging.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

namespace korvane::browser {

namespace {
constexpr std::size_t kMostSlots = 64;
}

// A capacity of 0 becomes 1; with 0, acquire() would wait for ever.
BrowserSlots::BrowserSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

BrowserSlots& BrowserSlots::local() {
  static BrowserSlots* slots = [] {
    std::string problem;
    const std::size_t n = browser_slots_setting(env::get("KORVANE_BROWSER_SLOTS"),
                                                std::thread::hardware_concurrency(), &problem);
    if (!problem.empty()) logging::get_logger("helpers.korvane_helper").warning(problem);
    return new BrowserSlots(n);  // lives as long as the process: workers may still hold slots at exit
  }();
  return *slots;
}

void BrowserSlots::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return in_use_ < capacity_; });
  ++in_use_;
}

void BrowserSlots::release() {
  {
    std::lock_guard lock(mutex_);
    // A surplus release is ignored: the counter is unsigned, and wrapping below 0 would block
    // later acquire() calls.
    if (in_use_ > 0) --in_use_;
  }
  freed_.notify_one();
}

std::size_t BrowserSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t default_browser_slots(unsigned cores) { return std::max<std::size_t>(2, cores); }

std::size_t browser_slots_setting(const std::optional<std::string>& text, unsigned cores, std::string* problem) {
  const std::size_t fallback = default_browser_slots(cores);
  if (!text || text->empty()) return fallback;
  std::size_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // The end check refuses trailing text: "8x" parses as 8 but stops at the x, so the fallback is
  // used.
  if (ec == std::errc() && end == last && value >= 1 && value <= kMostSlots) return value;
  if (problem) {
    *problem = "KORVANE_BROWSER_SLOTS must be a whole number from 1 to " + std::to_string(kMostSlots) + ", not '" +
               *text + "'; using " + std::to_string(fallback);
  }
  return fallback;
}

}  // namespace korvane::browser
