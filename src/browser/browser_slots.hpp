#pragma once
// Local browser sessions in backend mode take a slot each: twenty queue
// workers and a suite run may all want a browser at once, and more headless
// browsers than the machine has cores only slow every one of them down. An
// attempt waits for a free slot before it starts its session and gives the
// slot back when the session has ended (KorvaneHelper does both). Sessions on
// a Selenium hub take no slot: the hub applies its own limits.
//
// The number of slots comes from KORVANE_BROWSER_SLOTS; unset, it is the
// number of cores (at least 2), see default_browser_slots().

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::browser {

class BrowserSlots {
 public:
  explicit BrowserSlots(std::size_t capacity);

  /// The process's slots for local sessions, sized on first use.
  static BrowserSlots& local();

  /// Takes a slot, waiting while all are taken.
  void acquire();
  void release();

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t in_use_ = 0;
};

/// The default for `cores` cores (0 when unknown): max(2, cores).
std::size_t default_browser_slots(unsigned cores);

/// The slot count for a KORVANE_BROWSER_SLOTS value: a whole number from 1
/// to 64; unset, empty or anything else gives the default (and, when set
/// but unusable, `problem` says why).
std::size_t browser_slots_setting(const std::optional<std::string>& text, unsigned cores,
                                  std::string* problem = nullptr);

}  // namespace korvane::browser
