#include "common/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace korvane::logging;

TEST(Logging, DefaultFormatHasLocalTimeWithMillis) {
  LogRecord r;
  r.level = Level::WARNING;
  r.message = "hello";
  const auto line = Formatter().format(r);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - WARNING - hello)"))) << line;
}

TEST(Logging, RecordsPropagateToAncestorsAndRespectLevels) {
  auto& parent = get_logger("lt");
  auto& child = get_logger("lt.child");
  auto parent_mem = std::make_shared<MemoryHandler>();
  auto child_mem = std::make_shared<MemoryHandler>();
  parent.set_handlers({parent_mem});
  parent.set_propagate(false);
  child.set_handlers({child_mem});
  parent.set_level(Level::INFO);
  child.debug("hidden");
  child.info("shown");
  EXPECT_EQ(child_mem->records().size(), 1u);
  ASSERT_EQ(parent_mem->records().size(), 1u);
  EXPECT_EQ(parent_mem->records()[0].name, "lt.child");
  child.set_level(Level::DEBUG);
  child.debug("now");
  EXPECT_EQ(child_mem->records().size(), 2u);
}

TEST(Logging, SetHandlersReplacesTheList) {
  auto& l = get_logger("lt2");
  l.set_propagate(false);
  auto a = std::make_shared<MemoryHandler>();
  auto b = std::make_shared<MemoryHandler>();
  l.set_level(Level::DEBUG);
  l.set_handlers({a});
  l.info("one");
  l.set_handlers({b});
  l.info("two");
  EXPECT_EQ(a->records().size(), 1u);
  EXPECT_EQ(b->records().size(), 1u);
}

TEST(Logging, ExceptionTraceFollowsTheMessage) {
  LogRecord r;
  r.message = "failed";
  r.exc_text = "Traceback...\nValueError: x\n";
  const auto line = Formatter("%(levelname)s %(message)s").format(r);
  EXPECT_EQ(line, "INFO failed\nTraceback...\nValueError: x");
}
