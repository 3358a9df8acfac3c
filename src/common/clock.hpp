#pragma once
// Every fixed wait and every wait time-out of the runtime goes through here,
// scaled by KORVANE_SLEEP_SCALE (default 1) so tests and demos can run the
// production timings in miniature.

#include <chrono>

namespace korvane::clock {

/// The current factor (read once from KORVANE_SLEEP_SCALE; negative or
/// unparsable values count as 1).
double sleep_scale();
/// Overrides the factor (tests).
void set_sleep_scale(double scale);

/// A duration in seconds, scaled.
std::chrono::milliseconds scaled(double seconds);

/// Sleeps `seconds` times the scale.
void pause(double seconds);

}  // namespace korvane::clock
