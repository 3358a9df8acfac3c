/*
 * Feeds loosely typed preference values to the static RunPreferences helpers and checks the strict
 * value that comes out: a retry count, a number of attempts, a flag and a platform name. Table
 * rows are wrapped under their preference key just before the call, so a row holds only the value
 * and its result. The tests share no state and can run in any order.
 */
#include "execution/run_orchestration.hpp"

#include <gtest/gtest.h>

using korvane::execution::Json;
using korvane::execution::RunPreferences;

TEST(RunPreferences, RetryCountForms) {
  // Fractions are cut toward zero (2.9 gives 2, -1.5 gives -1). Text may have blanks around it but
  // must be a whole number, so "2.5" counts as unreadable and gives 0.
  struct Case {
    Json value;
    std::int64_t expected;
  } cases[] = {
      {2, 2},          {"2", 2},          {" 3 ", 3},  {2.9, 2},      {-1.5, -1}, {true, 1},
      {false, 0},      {"abc", 0},        {nullptr, 0}, {"2.5", 0},   {Json::array(), 0},
      {"", 0},         {Json::object(), 0},
      // Beyond the 64-bit range: saturated, never undefined.
      {Json(18446744073709551615ull), INT64_MAX}, {1e300, INT64_MAX}, {-1e300, INT64_MIN},
      {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunPreferences::retry_count(Json{{"retry_count", c.value}}), c.expected) << c.value.dump();
  }
  // An absent key, and preferences that are not an object, both mean no retries rather than an
  // error.
  EXPECT_EQ(RunPreferences::retry_count(Json::object()), 0);
  EXPECT_EQ(RunPreferences::retry_count(nullptr), 0);
}

TEST(RunPreferences, AttemptsAreOneMoreThanTheRetriesWithinBounds) {
  // Retries are limited to 0..kMaxRetryCount before the one is added: -5 still gives 1 attempt,
  // and INT64_MAX cannot overflow.
  const std::int64_t most = RunPreferences::kMaxRetryCount + 1;
  for (const auto& [retries, attempts] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {2, 3}, {-5, 1}, {INT64_MIN, 1},
                                          {RunPreferences::kMaxRetryCount, most}, {INT64_MAX, most}}) {
    EXPECT_EQ(RunPreferences::attempts(retries), attempts) << retries;
  }
}

TEST(RunPreferences, ContinueOnFailureAndPlatform) {
  struct Case {
    Json value;
    // Only boolean true or the word "true" in whatever letter case switches it on; 1 and "yes" do
    // not.
    bool expected;
  } cases[] = {{true, true}, {"True", true}, {"TRUE", true}, {"yes", false}, {1, false}, {false, false}, {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunPreferences::continue_on_failure(Json{{"continue_on_failure", c.value}}), c.expected) << c.value.dump();
  }
  // Without a preference the platform is "Chrome"; a given name gets a capital first letter and a
  // lower-case rest, as "eDGE" becomes "Edge".
  EXPECT_EQ(RunPreferences::platform(Json::object()), "Chrome");
  EXPECT_EQ(RunPreferences::platform(Json{{"platform", "firefox"}}), "Firefox");
  EXPECT_EQ(RunPreferences::platform(Json{{"platform", "eDGE"}}), "Edge");
}
