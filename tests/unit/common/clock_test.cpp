#include "common/clock.hpp"

#include <gtest/gtest.h>

TEST(Clock, ScaleMultipliesWaits) {
  korvane::clock::set_sleep_scale(0.5);
  EXPECT_EQ(korvane::clock::scaled(10).count(), 5000);
  korvane::clock::set_sleep_scale(0);
  EXPECT_EQ(korvane::clock::scaled(10).count(), 0);
  korvane::clock::set_sleep_scale(1);
}

TEST(Clock, SafetyLimitsScaleDownToTheirFloorOrTheValueItself) {
  using korvane::clock::scaled_limit;
  const struct {
    double scale, seconds, floor;
    long long ms;
  } rows[] = {
      {1, 3600, 300, 3'600'000},  // unscaled: as set
      {0.5, 3600, 300, 1'800'000},
      {0.05, 3600, 300, 300'000},  // the floor
      {0, 3600, 300, 300'000},
      {0.001, 60, 20, 20'000},
      {0, 10, 300, 10'000},      // set below the floor: as set, unscaled
      {0.05, 10, 300, 10'000},
      {0, 1.5, 20, 1'500},
      {0, 0, 300, 0},            // off stays off
      {0.5, -1, 300, 0},
  };
  for (const auto& r : rows) {
    korvane::clock::set_sleep_scale(r.scale);
    EXPECT_EQ(scaled_limit(r.seconds, r.floor).count(), r.ms) << r.scale << " " << r.seconds << " " << r.floor;
  }
  korvane::clock::set_sleep_scale(1);
}
