#include "common/clock.hpp"

#include "common/env.hpp"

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

void pause(double seconds) {
  const auto d = scaled(seconds);
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace korvane::clock
