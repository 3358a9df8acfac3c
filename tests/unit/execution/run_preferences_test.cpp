#include "execution/test_writer_service.hpp"

#include <gtest/gtest.h>

using korvane::execution::Json;
using korvane::execution::RunPreferences;

TEST(RunPreferences, RetryCountForms) {
  struct Case {
    Json value;
    std::int64_t expected;
  } cases[] = {
      {2, 2},          {"2", 2},          {" 3 ", 3},  {2.9, 2},      {-1.5, -1}, {true, 1},
      {false, 0},      {"abc", 0},        {nullptr, 0}, {"2.5", 0},   {Json::array(), 0},
      {"", 0},         {Json::object(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunPreferences::retry_count(Json{{"retry_count", c.value}}), c.expected) << c.value.dump();
  }
  EXPECT_EQ(RunPreferences::retry_count(Json::object()), 0);
  EXPECT_EQ(RunPreferences::retry_count(nullptr), 0);
}

TEST(RunPreferences, ContinueOnFailureAndPlatform) {
  struct Case {
    Json value;
    bool expected;
  } cases[] = {{true, true}, {"True", true}, {"TRUE", true}, {"yes", false}, {1, false}, {false, false}, {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunPreferences::continue_on_failure(Json{{"continue_on_failure", c.value}}), c.expected) << c.value.dump();
  }
  EXPECT_EQ(RunPreferences::platform(Json::object()), "Chrome");
  EXPECT_EQ(RunPreferences::platform(Json{{"platform", "firefox"}}), "Firefox");
  EXPECT_EQ(RunPreferences::platform(Json{{"platform", "eDGE"}}), "Edge");
}
