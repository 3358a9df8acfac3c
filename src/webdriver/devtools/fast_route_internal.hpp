#pragma once
// What the fast route's own files share: not for use outside the route.

#include <atomic>
#include <chrono>

namespace korvane::webdriver::fast_route_detail {

inline constexpr const char* kObjectGroup = "korvane-fast-route";
// Objects the route asked for stay alive in the page until released.
inline constexpr int kReleaseEvery = 200;

// A dialog opened while the route waited for the page.
struct DialogOpened {};

// Adds the time until it goes out of scope to a counter.
class Stopwatch {
 public:
  explicit Stopwatch(std::atomic<long long>& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~Stopwatch() {
    total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  std::atomic<long long>& total_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace korvane::webdriver::fast_route_detail
