#include "execution/attempt_deadline.hpp"

#include "common/env.hpp"
#include "python/runtime_module.hpp"
#include "webdriver/web_driver.hpp"

#include <cstdio>

namespace korvane::execution {
namespace {

constexpr double kDefaultAttemptSeconds = 3600;
// However small KORVANE_SLEEP_SCALE is, an attempt gets ten minutes: a
// suite without pauses still needs its browser and its steps.
constexpr double kAttemptFloorSeconds = 600;
// How often a script that swallowed the interruption gets it again.
constexpr std::chrono::milliseconds kInterruptEvery{200};
// A script blocked in a sleep or a WebDriver call ends by itself once those
// return; it is interrupted only when it is still running after this.
// Interrupting it while the WebDriver error is being raised would replace
// that error half-way.
constexpr std::chrono::milliseconds kGraceBeforeInterrupt{1000};

}  // namespace

std::optional<std::chrono::milliseconds> AttemptDeadline::configured_limit() {
  const double seconds = env::number_or("KORVANE_ATTEMPT_TIMEOUT", kDefaultAttemptSeconds);
  if (seconds <= 0) return std::nullopt;
  return clock::scaled_limit(seconds, kAttemptFloorSeconds);
}

AttemptDeadline::AttemptDeadline(std::chrono::milliseconds limit,
                                 std::shared_ptr<reporting::ContextualLoggerAdapter> logger, std::string label)
    : deadline_(Clock::now() + limit),
      limit_(limit),
      logger_(std::move(logger)),
      label_(std::move(label)),
      python_thread_(python::current_thread_ident()),
      watcher_([this] { run(); }) {}

AttemptDeadline::~AttemptDeadline() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  watcher_.join();
  if (interrupted_) python::clear_interrupt(python_thread_);
}

void AttemptDeadline::watch_driver(browser::DriverPtr driver) {
  bool end_now = false;
  {
    std::lock_guard lock(mutex_);
    driver_ = std::move(driver);
    end_now = expired_;
  }
  // A session that arrives after the deadline is ended too.
  if (end_now && driver_) driver_->abort();
}

bool AttemptDeadline::expired() const {
  std::lock_guard lock(mutex_);
  return expired_;
}

void AttemptDeadline::run() {
  std::unique_lock lock(mutex_);
  if (changed_.wait_until(lock, deadline_, [&] { return finished_; })) return;
  expired_ = true;
  const browser::DriverPtr driver = driver_;
  lock.unlock();

  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(limit_.count()) / 1000.0);
  logger_->error("--- " + label_ + " stopped: its deadline of " + seconds +
                 " s (KORVANE_ATTEMPT_TIMEOUT) has passed ---");
  cancellation_->cancel();
  if (driver) driver->abort();

  lock.lock();
  if (changed_.wait_for(lock, kGraceBeforeInterrupt, [&] { return finished_; })) return;
  while (!finished_) {
    interrupted_ = true;
    lock.unlock();
    python::interrupt_thread(python_thread_);
    lock.lock();
    changed_.wait_for(lock, kInterruptEvery, [&] { return finished_; });
  }
}

}  // namespace korvane::execution
