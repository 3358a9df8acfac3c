#include "common/clock.hpp"

#include <gtest/gtest.h>

TEST(Clock, ScaleMultipliesWaits) {
  korvane::clock::set_sleep_scale(0.5);
  EXPECT_EQ(korvane::clock::scaled(10).count(), 5000);
  korvane::clock::set_sleep_scale(0);
  EXPECT_EQ(korvane::clock::scaled(10).count(), 0);
  korvane::clock::set_sleep_scale(1);
}
