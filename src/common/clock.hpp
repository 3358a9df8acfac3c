#pragma once
// Every fixed wait and every wait time-out of the runtime goes through here,
// scaled by KORVANE_SLEEP_SCALE (default 1) so tests and demos can run the
// production timings in miniature.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::clock {

/// The current factor (read once from KORVANE_SLEEP_SCALE; a value that is
/// not a finite number of 0 or more counts as 1, see sleep_scale_problem).
double sleep_scale();
/// The factor a KORVANE_SLEEP_SCALE text stands for: absent or blank gives 1;
/// anything but a whole finite number >= 0 ("abc", "-1", "nan", "inf",
/// "1e400", "0.3s") gives 1 and says why in `problem` (cleared otherwise).
double sleep_scale_setting(const std::optional<std::string>& text, std::string* problem);
/// Why the environment's KORVANE_SLEEP_SCALE was not used; empty when it was
/// (or is unset). Start-up logs it as a warning.
std::string sleep_scale_problem();
/// Overrides the factor (tests).
void set_sleep_scale(double scale);

/// A duration in seconds, scaled. For fixed pauses and the waits of steps:
/// at scale 0 they are gone (one try). A huge scale saturates at about three
/// years rather than overflowing into no wait at all.
std::chrono::milliseconds scaled(double seconds);

/// A safety limit (one that ends work as hung or a peer as gone) of `seconds`,
/// scaled, but never shorter than `floor_seconds`, nor than `seconds` itself
/// when that is below the floor: a small scale shortens such a limit without
/// turning it into an instant failure, and a short limit set on purpose
/// stays what it was set to. 0 (or less) gives 0; callers for which 0 means
/// "off" test for it first.
std::chrono::milliseconds scaled_limit(double seconds, double floor_seconds);

/// Ends the waits of one run early: once cancelled, pause() and sleep_for()
/// on a thread that carries it (see CancellationScope) return at once.
class Cancellation {
 public:
  void cancel();
  bool cancelled() const;
  /// Sleeps up to `d`; false when cancelled before or during it.
  bool sleep_for(std::chrono::milliseconds d);

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

/// Makes `token` the calling thread's cancellation while the scope lives.
class CancellationScope {
 public:
  explicit CancellationScope(std::shared_ptr<Cancellation> token);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  std::shared_ptr<Cancellation> previous_;
};

/// Whether the calling thread's cancellation has fired.
bool cancelled();

/// Sleeps `d` (not scaled); returns false, early, when the thread's
/// cancellation fires.
bool sleep_for(std::chrono::milliseconds d);

/// Sleeps `seconds` times the scale, ending early when the thread's
/// cancellation fires.
void pause(double seconds);

}  // namespace korvane::clock
