/*
 * Checks the two text forms of the model records: the JSON that is posted and the Python-style
 * print of action parameters. Records are either read from JSON first, which applies the reader's
 * conversions, or filled in directly, and then compared with exact text. Field order, spacing,
 * escapes and nulls are therefore all part of what is fixed here.
 */
#include "model/forms.hpp"
#include "model/reader.hpp"

#include <gtest/gtest.h>

using namespace korvane::model;

TEST(WireForm, PostedRecordsInFieldOrderWithNulls) {
  // The keys are given out of order and projectId as text. The output must follow the record's own
  // field order and show 5 as a number.
  const auto log = read_record<TestLog>(Json{{"suiteRuntimeId", "s-1"}, {"projectId", "5"}, {"status", "RUNNING"},
                                             {"testSchedulerId", 0}, {"runtimeId", "r-1"}, {"id", nullptr}});
  EXPECT_EQ(to_wire(log),
            R"({"id": null, "status": "RUNNING", "runtimeId": "r-1", "testSchedulerId": 0, "projectId": 5, )"
            R"("suiteRuntimeId": "s-1"})");

  const auto detail = read_record<TestLogDetail>(Json{{"id", nullptr},
                                                      {"status", "FAILED"},
                                                      {"screenShotPath", nullptr},
                                                      {"log", "Giriş başarısız 🚀"},
                                                      {"testStepId", "42"},
                                                      {"runTimeId", "r-1"},
                                                      {"seconds", 2.5},
                                                      {"suiteRuntimeId", "s-1"}});
  EXPECT_EQ(detail.testStepId, 42);
  EXPECT_EQ(to_wire(detail),
            R"({"id": null, "status": "FAILED", "screenShotPath": null, "log": "Giri\u015f ba\u015far\u0131s\u0131z )"
            R"(\ud83d\ude80", "testStepId": 42, "runTimeId": "r-1", "seconds": 2.5, "suiteRuntimeId": "s-1", )"
            R"("pageName": null})");

  // Filled in directly, without the reader, so this checks the writer alone: an empty id becomes
  // null and the quote inside the value is escaped.
  const ProjectGlobalParamDTO param{std::nullopt, 3, "$token", "a\"b"};
  EXPECT_EQ(to_wire(param), R"({"id": null, "projectId": 3, "key": "$token", "value": "a\"b"})");
}

// Values put together in code go through the same reader as backend input, so a missing or
// malformed field throws instead of producing a half-filled record.
TEST(WireForm, BuildingFromValuesAppliesTheRecordRules) {
  EXPECT_THROW((void)read_record<TestLogDetail>(Json{{"id", nullptr}, {"status", "PASSED"}, {"log", "l"},
                                                     {"testStepId", "4x"}, {"runTimeId", "r"}, {"seconds", 1},
                                                     {"suiteRuntimeId", "s"}}),
               ValidationError);  // screenShotPath missing, testStepId not a whole number
  EXPECT_THROW((void)read_record<TestLog>(Json{{"id", nullptr}, {"status", "RUNNING"}, {"runtimeId", "r"},
                                               {"testSchedulerId", 0}, {"suiteRuntimeId", "s"}}),
               ValidationError);  // projectId missing
}

TEST(PrintedForm, ActionParameterListAsPythonPrintsIt) {
  const ActionParameterDTO button{3, "xpath", "//button", "button", 7};
  EXPECT_EQ(print_record(button), "ActionParameterDTO(id=3, key='xpath', value='//button', tagName='button', actionId=7)");
  // An empty list prints as a bare pair of brackets.
  EXPECT_EQ(print_action_parameters({}), "[]");

  // A value with a single quote but no double quote is printed in double quotes, as Python's repr
  // does, so nothing in it needs a backslash. An empty id prints as None, not null.
  const ActionParameterDTO quoted{std::nullopt, "XPATH", "//a[@title='x']", "a", -1};
  EXPECT_EQ(print_action_parameters({button, quoted}),
            "[ActionParameterDTO(id=3, key='xpath', value='//button', tagName='button', actionId=7), "
            "ActionParameterDTO(id=None, key='XPATH', value=\"//a[@title='x']\", tagName='a', actionId=-1)]");

  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"it's \"q\"", R"('it\'s "q"')"},
      {"a\\b", R"('a\\b')"},
      {"\t\n\r", R"('\t\n\r')"},
      {"\x01\x7f", R"('\x01\x7f')"},
      {"\xc2\xa0\xc2\xad", R"('\xa0\xad')"},           // no-break space, soft hyphen
      {"\xe2\x80\xa8", R"('\u2028')"},                 // line separator
      {"\xf3\xa0\x80\x81", R"('\U000e0001')"},         // language tag
      {"ŞşİıĞğ 🚀", "'ŞşİıĞğ 🚀'"},
      {"\xff", "'\xef\xbf\xbd'"},                      // broken UTF-8 shows as U+FFFD
  };
  for (const auto& c : cases) {
    // Only the value varies, so the text around it can be a constant in the expected string.
    const ActionParameterDTO p{1, "id", c.text, "t", 1};
    EXPECT_EQ(print_record(p), std::string("ActionParameterDTO(id=1, key='id', value=") + c.printed +
                                   ", tagName='t', actionId=1)");
  }
}
