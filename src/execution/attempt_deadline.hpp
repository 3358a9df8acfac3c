#pragma once
// An attempt's deadline (KORVANE_ATTEMPT_TIMEOUT). One endless attempt would
// otherwise hold its worker, the agent's one browser and, for a suite, the
// listener for good. When the deadline passes, everything that can hold the
// attempt is ended: its pauses and sleeps return, its browser session is
// ended so a WebDriver call blocked in it comes back, and the script's thread
// gets korvane_runtime.AttemptTimeout at its next Python instruction (again
// every moment until the script ends, so a script that catches it cannot go on).

#include "browser/driver.hpp"
#include "common/clock.hpp"
#include "reporting/logger_adapter.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace korvane::execution {

class AttemptDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// KORVANE_ATTEMPT_TIMEOUT in seconds (default 3600), scaled; nothing when
  /// it is 0.
  static std::optional<std::chrono::milliseconds> configured_limit();

  /// Starts watching the calling thread's attempt; `label` names it in the
  /// line logged when the deadline passes.
  AttemptDeadline(std::chrono::milliseconds limit, std::shared_ptr<reporting::ContextualLoggerAdapter> logger,
                  std::string label);
  /// Stops watching; an interruption that has not fired yet is dropped.
  ~AttemptDeadline();
  AttemptDeadline(const AttemptDeadline&) = delete;
  AttemptDeadline& operator=(const AttemptDeadline&) = delete;

  Clock::time_point deadline() const { return deadline_; }
  /// The session to end when the deadline passes.
  void watch_driver(browser::DriverPtr driver);
  bool expired() const;

 private:
  void run();

  Clock::time_point deadline_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<reporting::ContextualLoggerAdapter> logger_;
  std::string label_;
  std::shared_ptr<clock::Cancellation> cancellation_ = std::make_shared<clock::Cancellation>();
  clock::CancellationScope scope_{cancellation_};
  unsigned long python_thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  browser::DriverPtr driver_;
  bool finished_ = false;
  bool expired_ = false;
  bool interrupted_ = false;
  std::thread watcher_;
};

}  // namespace korvane::execution
