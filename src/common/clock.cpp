#include "common/clock.hpp"

#include "common/env.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace korvane::clock {
namespace {

double read_scale() {
  const auto v = env::get("KORVANE_SLEEP_SCALE");
  if (!v || v->empty()) return 1.0;
  try {
    std::size_t used = 0;
    const double d = std::stod(*v, &used);
    if (used == 0 || !(d >= 0)) return 1.0;
    return d;
  } catch (...) {
    return 1.0;
  }
}

std::atomic<double>& scale_ref() {
  static std::atomic<double> scale{read_scale()};
  return scale;
}

}  // namespace

double sleep_scale() { return scale_ref().load(); }
void set_sleep_scale(double scale) { scale_ref().store(scale); }

std::chrono::milliseconds scaled(double seconds) {
  const double ms = seconds * 1000.0 * sleep_scale();
  return std::chrono::milliseconds(ms <= 0 ? 0 : static_cast<long long>(ms + 0.5));
}

std::chrono::milliseconds scaled_limit(double seconds, double floor_seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  const double floor_ms = std::min(seconds, std::max(floor_seconds, 0.0)) * 1000.0;
  return std::max(scaled(seconds), std::chrono::milliseconds(static_cast<long long>(floor_ms + 0.5)));
}

namespace {
thread_local std::shared_ptr<Cancellation> current_token;
}  // namespace

void Cancellation::cancel() {
  {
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
  return !woken_.wait_for(lock, d, [&] { return cancelled_; });
}

CancellationScope::CancellationScope(std::shared_ptr<Cancellation> token) : previous_(std::move(current_token)) {
  current_token = std::move(token);
}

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
