/*
 * Turns seconds into scaled waits and lets the waits of a run be cut short. The scale starts from
 * the environment and lives in an atomic, which scaled() and scaled_limit() read at each call, so
 * an override affects later waits only. A CancellationScope puts a token in a thread-local slot
 * where sleep_for() and pause() find it; cancel() on that token, from whichever thread, wakes
 * them.
 */
#include "common/clock.hpp"

#include "common/env.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace korvane::clock {
namespace {

// The longest single wait: far beyond any real one, and small enough that
// adding it to the clock's "now" in nanoseconds cannot overflow (a wait that
// overflowed there returned at once, so a huge scale meant no waits at all).
constexpr double kLongestWaitMs = 1e11;

struct ScaleSetting {
  double scale = 1.0;
  std::string problem;
};

const ScaleSetting& setting_from_environment() {
  // Parsed once, so the scale and the problem text describe the same reading; later changes to the
  // variable have no effect.
  static const ScaleSetting setting = [] {
    ScaleSetting s;
    s.scale = sleep_scale_setting(env::get("KORVANE_SLEEP_SCALE"), &s.problem);
    return s;
  }();
  return setting;
}

std::atomic<double>& scale_ref() {
  static std::atomic<double> scale{setting_from_environment().scale};
  return scale;
}

}  // namespace

double sleep_scale_setting(const std::optional<std::string>& text, std::string* problem) {
  if (problem) problem->clear();
  if (!text) return 1.0;
  const auto first = text->find_first_not_of(" \t");
  if (first == std::string::npos) return 1.0;  // empty: the default
  const auto last = text->find_last_not_of(" \t");
  const std::string trimmed = text->substr(first, last - first + 1);
  const char* begin = trimmed.c_str();
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(begin, &end);
  // strtod stops at the first character it cannot use, so "0.3s" leaves end before the "s" and is
  // refused.
  const bool whole = end == begin + trimmed.size() && end != begin;
  if (whole && errno != ERANGE && std::isfinite(d) && d >= 0) return d;
  if (problem) {
    *problem = "KORVANE_SLEEP_SCALE '" + *text +
               "' is not a finite number of 0 or more (0 means no pauses, 1 the real timings): 1 is used";
  }
  return 1.0;
}

std::string sleep_scale_problem() { return setting_from_environment().problem; }

double sleep_scale() { return scale_ref().load(); }
void set_sleep_scale(double scale) { scale_ref().store(scale); }

std::chrono::milliseconds scaled(double seconds) {
  const double ms = seconds * 1000.0 * sleep_scale();
  // Written as a negation so that NaN, which fails every comparison, also gives no wait.
  if (!(ms > 0)) return std::chrono::milliseconds(0);
  // The cap comes before the cast, since converting an out-of-range double to an integer is
  // undefined. Adding 0.5 rounds to the nearest millisecond.
  return std::chrono::milliseconds(static_cast<long long>(std::min(ms, kLongestWaitMs) + 0.5));
}

std::chrono::milliseconds scaled_limit(double seconds, double floor_seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // For 30 s with a floor of 5 s at scale 0.01, scaling gives 300 ms and the floor raises it to
  // 5000 ms. For 2 s with the same floor, the floor itself drops to 2000 ms.
  const double floor_ms = std::min(seconds, std::max(floor_seconds, 0.0)) * 1000.0;
  return std::max(scaled(seconds), std::chrono::milliseconds(static_cast<long long>(floor_ms + 0.5)));
}

namespace {
// Each thread starts without a token, so a thread started inside a scope needs a scope of its own.
thread_local std::shared_ptr<Cancellation> current_token;
}  // namespace

void Cancellation::cancel() {
  {
    // Setting the flag under the lock keeps a sleeper from missing the wake-up between testing the
    // flag and starting to wait.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  woken_.notify_all();
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Cancellation::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting and after each wake-up, so a token already cancelled
  // returns false at once and a spurious wake-up does not end the sleep.
  return !woken_.wait_for(lock, d, [&] { return cancelled_; });
}

CancellationScope::CancellationScope(std::shared_ptr<Cancellation> token) : previous_(std::move(current_token)) {
  current_token = std::move(token);
}

// Puts back the token that was current before, so scopes nest; they must end on the thread that
// opened them, innermost first.
CancellationScope::~CancellationScope() { current_token = std::move(previous_); }

bool cancelled() { return current_token && current_token->cancelled(); }

bool sleep_for(std::chrono::milliseconds d) {
  if (current_token) return current_token->sleep_for(d);
  if (d.count() > 0) std::this_thread::sleep_for(d);
  return true;
}

void pause(double seconds) {
  const auto d = scaled(seconds);
  if (d.count() > 0 || current_token) sleep_for(d);
}

}  // namespace korvane::clock
