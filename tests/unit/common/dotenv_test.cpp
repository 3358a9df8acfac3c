#include "common/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace dotenv = korvane::dotenv;

TEST(Dotenv, ParsesTheUsualForms) {
  const auto v = dotenv::parse(
      "# comment\n"
      "A=1\n"
      "export B = two \n"
      "C=\"quoted # not a comment\\n\"\n"
      "D='single $x'\n"
      "E=value # trailing comment\n"
      "not a line\n"
      "\n"
      "F=\n");
  EXPECT_EQ(v.at("A"), "1");
  EXPECT_EQ(v.at("B"), "two");
  EXPECT_EQ(v.at("C"), "quoted # not a comment\n");
  EXPECT_EQ(v.at("D"), "single $x");
  EXPECT_EQ(v.at("E"), "value");
  EXPECT_EQ(v.at("F"), "");
  EXPECT_EQ(v.size(), 6u);
}

TEST(Dotenv, NeverReplacesADefinedVariable) {
  const auto path = std::filesystem::temp_directory_path() / "korvane_dotenv_test.env";
  std::ofstream(path) << "KDT_SET=file\nKDT_NEW=file\n";
  ::setenv("KDT_SET", "env", 1);
  ::unsetenv("KDT_NEW");
  EXPECT_TRUE(dotenv::load(path));
  EXPECT_STREQ(std::getenv("KDT_SET"), "env");
  EXPECT_STREQ(std::getenv("KDT_NEW"), "file");
  std::ofstream(path) << "# nothing\n";
  EXPECT_FALSE(dotenv::load(path));
  EXPECT_FALSE(dotenv::load(path.string() + ".missing"));
  std::filesystem::remove(path);
}
