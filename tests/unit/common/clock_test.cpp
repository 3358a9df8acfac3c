#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// What a tester may type into KORVANE_SLEEP_SCALE: numbers are used, anything
// else is the real timing (1) with a reason for the start-up warning. "inf"
// and "1e308" used to be taken, and overflowed every wait into none at all.
TEST(Clock, SleepScaleSettingTakesFiniteNumbersAndExplainsTheRest) {
  const struct {
    const char* text;  // nullptr: unset
    double scale;
    bool problem;
  } rows[] = {
      {nullptr, 1, false}, {"", 1, false},      {"  ", 1, false},   {"0", 0, false},     {"1e-9", 1e-9, false},
      {"0.001", 0.001, false}, {" 0.3 ", 0.3, false}, {"1", 1, false}, {"1e308", 1e308, false},
      {"abc", 1, true},    {"-1", 1, true},      {"nan", 1, true},  {"inf", 1, true},    {"-inf", 1, true},
      {"1e400", 1, true},  {"0,05", 1, true},    {"0.3s", 1, true}, {"0x", 1, true},
  };
  for (const auto& r : rows) {
    std::string problem = "stale";
    const auto text = r.text ? std::optional<std::string>(r.text) : std::nullopt;
    EXPECT_DOUBLE_EQ(korvane::clock::sleep_scale_setting(text, &problem), r.scale) << (r.text ? r.text : "unset");
    EXPECT_EQ(!problem.empty(), r.problem) << (r.text ? r.text : "unset") << ": " << problem;
    if (r.problem) {
      EXPECT_NE(problem.find(std::string("'") + r.text + "'"), std::string::npos) << problem;
    }
  }
}

TEST(Clock, AHugeScaleSaturatesInsteadOfOverflowingIntoNoWait) {
  korvane::clock::set_sleep_scale(1e308);
  const auto huge = korvane::clock::scaled(10).count();
  EXPECT_GT(huge, 1'000'000'000LL);  // years, not zero or negative
  EXPECT_EQ(korvane::clock::scaled_limit(60, 20).count(), huge);
  korvane::clock::set_sleep_scale(1);
}
