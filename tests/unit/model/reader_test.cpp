/*
 * Tests how backend JSON becomes typed records, and how exactly a rejected input is described.
 * Most tests take a valid object from the fixtures, change one part and compare either the record
 * or the list of violations. Suite lists are read both from a parsed value and from raw text, and
 * the two ways must give equal records and equal error text. Later tests replace values all over a
 * valid list and nest cases beyond the limit, to show that bad input ends in a ValidationError.
 */
#include "model/forms.hpp"
#include "model/reader.hpp"
#include "unit/model/fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace korvane::model;
namespace fx = korvane::model::testing;

namespace {

// Reads `input` as record R; returns the violation lines (empty when it read).
template <class R>
std::vector<std::string> violations_of(const Json& input) {
  // Only ValidationError is turned into a result; another exception type leaves the helper and
  // fails the calling test.
  try {
    (void)read_record<R>(input);
    return {};
  } catch (const ValidationError& e) {
    std::vector<std::string> lines;
    for (const auto& v : e.violations()) lines.push_back(v.line());
    return lines;
  }
}

// Gives a valid object to break in one place, so that a violation found afterwards comes from the
// changed field. A name not listed falls through to a test case; a new record type in the table
// needs a branch here and in read_field_back.
Json valid_of(std::string_view record) {
  if (record == "ProjectGlobalParamDTO") return Json{{"id", nullptr}, {"projectId", 1}, {"key", "k"}, {"value", "v"}};
  if (record == "TestLogDetail")
    return Json{{"id", nullptr}, {"status", "PASSED"}, {"screenShotPath", nullptr}, {"log", "l"},
                {"testStepId", 1},   {"runTimeId", "r"},   {"seconds", 1.5},           {"suiteRuntimeId", "s"}};
  if (record == "TestSuiteDTO") return fx::suite(1, 1);
  if (record == "TestStepDTO") return fx::step(1, 1);
  return fx::test_case(1, 1);
}

// Input and expected value are JSON text, so a text value carries its own escaped quotes: "\"12\""
// is the string "12", while "12" is the number.
struct ValueCase {
  const char* record;  // which record holds the field
  const char* field;
  const char* input;     // JSON text of the value given
  const char* expected;  // JSON text of the field's wire value after reading, or "!<reason>"
};

// One table for the accepted and rejected value forms of every field type.
const ValueCase kValueCases[] = {
    // integer
    {"ProjectGlobalParamDTO", "projectId", "12", "12"},
    {"ProjectGlobalParamDTO", "projectId", "-3", "-3"},
    {"ProjectGlobalParamDTO", "projectId", "12.0", "12"},
    {"ProjectGlobalParamDTO", "projectId", "\"12\"", "12"},
    {"ProjectGlobalParamDTO", "projectId", "\"-12\"", "-12"},
    {"ProjectGlobalParamDTO", "projectId", "2.5", "!value not allowed"},
    {"ProjectGlobalParamDTO", "projectId", "\"2.5\"", "!value not allowed"},
    {"ProjectGlobalParamDTO", "projectId", "\"12a\"", "!value not allowed"},
    {"ProjectGlobalParamDTO", "projectId", "\"\"", "!value not allowed"},
    {"ProjectGlobalParamDTO", "projectId", "\" 12\"", "!value not allowed"},
    {"ProjectGlobalParamDTO", "projectId", "18446744073709551615", "!value not allowed"},
    {"ProjectGlobalParamDTO", "projectId", "\"99999999999999999999\"", "!value not allowed"},
    {"ProjectGlobalParamDTO", "projectId", "1e300", "!value not allowed"},
    {"ProjectGlobalParamDTO", "projectId", "true", "!wrong type"},
    {"ProjectGlobalParamDTO", "projectId", "[]", "!wrong type"},
    {"ProjectGlobalParamDTO", "projectId", "{}", "!wrong type"},
    {"ProjectGlobalParamDTO", "projectId", "null", "!null not allowed"},
    // integer, nullable
    {"ProjectGlobalParamDTO", "id", "null", "null"},
    {"ProjectGlobalParamDTO", "id", "\"7\"", "7"},
    // text
    {"ProjectGlobalParamDTO", "value", "\"a'b\\\"c\"", "\"a'b\\\"c\""},
    {"ProjectGlobalParamDTO", "value", "\"\"", "\"\""},
    {"ProjectGlobalParamDTO", "value", "5", "!wrong type"},
    {"ProjectGlobalParamDTO", "value", "true", "!wrong type"},
    {"ProjectGlobalParamDTO", "value", "[\"x\"]", "!wrong type"},
    {"ProjectGlobalParamDTO", "value", "null", "!null not allowed"},
    // text, nullable
    {"TestLogDetail", "screenShotPath", "null", "null"},
    {"TestLogDetail", "screenShotPath", "\"/tmp/a.png\"", "\"/tmp/a.png\""},
    {"TestLogDetail", "screenShotPath", "1", "!wrong type"},
    // boolean
    {"TestSuiteDTO", "active", "true", "true"},
    {"TestSuiteDTO", "active", "false", "false"},
    {"TestSuiteDTO", "active", "1", "true"},
    {"TestSuiteDTO", "active", "0", "false"},
    {"TestSuiteDTO", "active", "1.0", "true"},
    {"TestSuiteDTO", "active", "\"YES\"", "true"},
    {"TestSuiteDTO", "active", "\"On\"", "true"},
    {"TestSuiteDTO", "active", "\"t\"", "true"},
    {"TestSuiteDTO", "active", "\"Y\"", "true"},
    {"TestSuiteDTO", "active", "\"1\"", "true"},
    {"TestSuiteDTO", "active", "\"False\"", "false"},
    {"TestSuiteDTO", "active", "\"OFF\"", "false"},
    {"TestSuiteDTO", "active", "\"n\"", "false"},
    {"TestSuiteDTO", "active", "\"0\"", "false"},
    {"TestSuiteDTO", "active", "2", "!value not allowed"},
    {"TestSuiteDTO", "active", "\"maybe\"", "!value not allowed"},
    {"TestSuiteDTO", "active", "\"yes \"", "!value not allowed"},
    {"TestSuiteDTO", "active", "[]", "!wrong type"},
    {"TestSuiteDTO", "active", "null", "!null not allowed"},
    // boolean, required but nullable
    {"TestCaseDTO", "template", "null", "null"},
    {"TestCaseDTO", "template", "\"no\"", "false"},
    // floating number
    {"TestLogDetail", "seconds", "2", "2.0"},
    {"TestLogDetail", "seconds", "2.25", "2.25"},
    {"TestLogDetail", "seconds", "\"2.5\"", "2.5"},
    {"TestLogDetail", "seconds", "\"-1e3\"", "-1000.0"},
    {"TestLogDetail", "seconds", "\"abc\"", "!value not allowed"},
    {"TestLogDetail", "seconds", "\"nan\"", "!value not allowed"},
    {"TestLogDetail", "seconds", "true", "!wrong type"},
    {"TestLogDetail", "seconds", "null", "!null not allowed"},
    // step kind
    {"TestStepDTO", "testStepType", "\"TEST_CASE\"", "\"TEST_CASE\""},
    {"TestStepDTO", "testStepType", "\"TEST_STEP\"", "\"TEST_STEP\""},
    {"TestStepDTO", "testStepType", "\"test_case\"", "!value not allowed"},
    {"TestStepDTO", "testStepType", "\"TEST_SUITE\"", "!value not allowed"},
    {"TestStepDTO", "testStepType", "1", "!wrong type"},
    // list of records
    {"TestCaseDTO", "stepList", "[]", "[]"},
    {"TestCaseDTO", "stepList", "null", "!null not allowed"},
    {"TestCaseDTO", "stepList", "{}", "!wrong type"},
    {"TestCaseDTO", "stepList", "\"x\"", "!wrong type"},
    {"TestCaseDTO", "stepList", "[1]", "!wrong type"},
    // nested record, optional
    {"TestStepDTO", "actionDTO", "null", "null"},
    {"TestStepDTO", "stepCaseDTO", "null", "null"},
    {"TestStepDTO", "actionDTO", "[]", "!wrong type"},
    {"TestStepDTO", "actionDTO", "\"x\"", "!wrong type"},
};

// Turns the record's name into the matching type, reads it and converts it back to JSON. This
// makes conversions visible: "12" given for projectId comes back as the number 12.
Json read_field_back(std::string_view record, const Json& input, std::string_view field) {
  const std::string name(field);
  if (record == "ProjectGlobalParamDTO") return to_json(read_record<ProjectGlobalParamDTO>(input))[name];
  if (record == "TestLogDetail") return to_json(read_record<TestLogDetail>(input))[name];
  if (record == "TestSuiteDTO") return to_json(read_record<TestSuiteDTO>(input))[name];
  if (record == "TestStepDTO") return to_json(read_record<TestStepDTO>(input))[name];
  return to_json(read_record<TestCaseDTO>(input))[name];
}

// Reads a suite list both from the JSON value and from its text (the fast
// path) and checks they agree; returns the error text, or "" when it read.
std::string read_both_ways(const Json& input) {
  // Both messages start empty, so an empty string after the two reads means that the input was
  // accepted.
  std::string from_value;
  std::string from_text;
  std::vector<TestSuiteDTO> a;
  std::vector<TestSuiteDTO> b;
  try {
    // When the read throws, the assignment does not happen and the list stays empty. On rejection
    // by both ways the two lists are then equal as well, and the message is what tells them apart.
    a = read_suite_list(input);
  } catch (const ValidationError& e) {
    from_value = e.what();
  }
  try {
    // The string_view argument selects the overload that reads text. The dumped string is gone
    // after this statement while b is used later, so the records must own what they hold.
    b = read_suite_list(std::string_view(input.dump()));
  } catch (const ValidationError& e) {
    from_text = e.what();
  }
  // Non-fatal checks are required here: GoogleTest's ASSERT macros return without a value, which
  // does not compile in a function that returns a string.
  EXPECT_EQ(from_value, from_text);
  EXPECT_EQ(a, b);
  return from_value;
}

}  // namespace

TEST(RecordReader, ValueFormsOfEveryFieldType) {
  for (const auto& c : kValueCases) {
    SCOPED_TRACE(std::string(c.record) + "." + c.field + " = " + c.input);
    // A fresh object for each row keeps one row's bad value out of the next.
    Json input = valid_of(c.record);
    input[c.field] = Json::parse(c.input);
    const std::string expected = c.expected;
    // The leading '!' marks a row that must be rejected; the rest of the text is the reason.
    if (expected.front() == '!') {
      try {
        (void)read_field_back(c.record, input, c.field);
        ADD_FAILURE() << "accepted";
      } catch (const ValidationError& e) {
        // Exactly one violation is expected, which shows that the fixture was otherwise valid and
        // that one fault is not reported twice.
        ASSERT_EQ(e.violations().size(), 1u) << e.what();
        // The location only has to begin with the field name, because a bad element is reported
        // below it: [1] for stepList is a fault of an element, not of the list itself.
        EXPECT_EQ(e.violations()[0].location.rfind(c.field, 0), 0u) << e.what();
        EXPECT_EQ(reason_text(e.violations()[0].reason), expected.substr(1)) << e.what();
      }
    } else {
      // Compared as JSON values rather than as text, so spacing and number formatting do not
      // matter.
      EXPECT_EQ(read_field_back(c.record, input, c.field), Json::parse(expected));
    }
  }
}

TEST(RecordReader, TestCaseIdentifierAlias) {
  // No steps are needed, as only the identifier is under test.
  Json only_id = fx::test_case(1, 0);
  only_id.erase("testCaseId");
  only_id["id"] = 4;
  EXPECT_EQ(read_test_case(only_id).id, 4);

  Json both = fx::test_case(9, 0);
  both["id"] = 4;
  EXPECT_EQ(read_test_case(both).id, 9);  // the alias wins
  // The alias exists for reading only; the record is written back with "id".
  EXPECT_FALSE(to_json(read_test_case(both)).contains("testCaseId"));

  Json neither = fx::test_case(1, 0);
  neither.erase("testCaseId");
  // With neither name present, the violation uses the field's own name, not the alias.
  EXPECT_EQ(violations_of<TestCaseDTO>(neither), std::vector<std::string>{"id: missing"});

  // A null under the alias is a fault of its own, reported under the name that was given. It does
  // not count as absent.
  Json null_alias = fx::test_case(1, 0);
  null_alias["testCaseId"] = nullptr;
  EXPECT_EQ(violations_of<TestCaseDTO>(null_alias), std::vector<std::string>{"testCaseId: null not allowed"});
}

TEST(RecordReader, SuitePreferencesAliasAndListDefaults) {
  Json plain = fx::suite(1, 1);
  Json renamed = plain;
  // The list is copied to the field's own name before the alias is erased, so the same data
  // arrives under the other key.
  renamed["project_preferences"] = renamed["projectPreferenceDTOS"];
  renamed.erase("projectPreferenceDTOS");
  const auto a = read_record<TestSuiteDTO>(plain);
  const auto b = read_record<TestSuiteDTO>(renamed);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.project_preferences.size(), 1u);
  // The fixture's "on" has become a boolean through the same text rule as the suite's active flag.
  EXPECT_EQ(a.project_preferences[0].status, true);
  EXPECT_EQ(a.project_preferences[0].id, std::nullopt);

  Json both = plain;
  // An empty list under the field's own name must not hide the one entry under the alias.
  both["project_preferences"] = Json::array();
  EXPECT_EQ(read_record<TestSuiteDTO>(both).project_preferences.size(), 1u);  // the alias wins

  // These five keys may be left out: lists become empty and the two single values hold nothing.
  Json bare = plain;
  for (const char* key : {"caseList", "testSuiteParameters", "projectPreferenceDTOS", "browser", "projectId"})
    bare.erase(key);
  const auto read = read_record<TestSuiteDTO>(bare);
  EXPECT_TRUE(read.caseList.empty());
  EXPECT_TRUE(read.testSuiteParameters.empty());
  EXPECT_TRUE(read.project_preferences.empty());
  EXPECT_EQ(read.browser, std::nullopt);
  EXPECT_EQ(read.projectId, std::nullopt);

  // Absent and null differ for lists: an absent one gets the empty default, a null one is a
  // violation. All three are reported together, and the preferences under the alias, the name used
  // in the input.
  Json nulls = plain;
  for (const char* key : {"caseList", "testSuiteParameters", "projectPreferenceDTOS"}) nulls[key] = nullptr;
  EXPECT_EQ(violations_of<TestSuiteDTO>(nulls),
            (std::vector<std::string>{"caseList: null not allowed", "testSuiteParameters: null not allowed",
                                      "projectPreferenceDTOS: null not allowed"}));
}

TEST(RecordReader, RequiredButNullableFieldsMustBePresent) {
  // template may be null but not absent, so leaving it out is a violation although an empty value
  // would be accepted.
  Json no_template = fx::test_case(1, 0);
  no_template.erase("template");
  EXPECT_EQ(violations_of<TestCaseDTO>(no_template), std::vector<std::string>{"template: missing"});

  Json parameter = fx::action_parameter(1);
  parameter.erase("id");
  EXPECT_EQ(violations_of<ActionParameterDTO>(parameter), std::vector<std::string>{"id: missing"});
  // The same field that was just reported missing is accepted once it is present as null.
  parameter["id"] = nullptr;
  EXPECT_EQ(read_record<ActionParameterDTO>(parameter).id, std::nullopt);

  Json action = fx::action(1);
  // An action needs the list itself, though it may be empty. This is stricter than a suite's
  // lists, which may be left out.
  action["actionParameters"] = Json::array();
  EXPECT_TRUE(read_record<ActionDTO>(action).actionParameters.empty());
  action.erase("actionParameters");
  EXPECT_EQ(violations_of<ActionDTO>(action), std::vector<std::string>{"actionParameters: missing"});
}

TEST(RecordReader, ReadsAWholeSuiteListInOrderIgnoringUndeclaredKeys) {
  Json input = Json::array({fx::suite(1), fx::suite(2)});
  // Undeclared keys are placed both deep inside a parameter and at suite level, with nested values
  // that the reader has to skip as a whole.
  input[0]["caseList"][0]["stepList"][0]["actionDTO"]["actionParameters"][0]["extra"] = {{"deep", 1}};
  input[1]["unknown"] = Json::array({1, 2});
  // A fourth step of the other kind. Its null stepCaseDTO must read as no embedded case, even
  // though the kind says TEST_CASE.
  Json embedded = fx::step(77, 4);
  embedded["testStepType"] = "TEST_CASE";
  embedded["stepCaseDTO"] = nullptr;
  input[1]["caseList"][1]["stepList"].push_back(embedded);

  EXPECT_EQ(read_both_ways(input), "");
  const auto suites = read_suite_list(input);
  ASSERT_EQ(suites.size(), 2u);
  EXPECT_EQ(suites[1].id, 2);
  // Suite 2 numbers its cases 2 * 10 + i, so the second one is 21; another id here would mean the
  // order was lost.
  EXPECT_EQ(suites[1].caseList[1].id, 21);
  const auto& step = suites[0].caseList[0].stepList[0];
  EXPECT_EQ(step.testStepType, "TEST_STEP");
  EXPECT_EQ(step.actionDTO->actionParameters[1].key, "id");
  EXPECT_EQ(step.testStepParameters[0].value, "hi");
  const auto& last = suites[1].caseList[1].stepList.back();
  EXPECT_EQ(last.testStepType, TestStepTypeEnum::TEST_CASE);
  EXPECT_FALSE(last.stepCaseDTO.has_value());
  // Reading does not sort steps.
  EXPECT_EQ(last.stepOrderNumber, 4);
}

TEST(RecordReader, OneBadStepRejectsTheWholeListAndNamesIt) {
  Json input = Json::array({fx::suite(1), fx::suite(2)});
  // Breaks the third step of the second case. The rest of the list is valid, yet no suite from it
  // may be returned.
  input[0]["caseList"][1]["stepList"][2]["actionDTO"].erase("actionName");
  // The location is the path from the top of the list with positions counted from 0: suite 0, case
  // 1, step 2. The heading uses the singular "error" for one violation.
  EXPECT_EQ(read_both_ways(input),
            "1 validation error for list of TestSuiteDTO\n"
            "0.caseList.1.stepList.2.actionDTO.actionName: missing");
}

TEST(RecordReader, ListsEveryViolationInInputOrder) {
  // The 5 stands where a suite belongs, so a list element of the wrong type is tested together
  // with faults inside real suites.
  Json input = Json::array({fx::suite(1), fx::suite(2), 5});
  input[0]["active"] = "maybe";
  input[0]["caseList"][0]["stepList"][1]["stepOrderNumber"] = 2.5;
  input[0]["caseList"][0]["stepList"][1]["actionDTO"]["actionParameters"][0]["value"] = 5;
  input[1]["caseList"][1]["testCaseId"] = nullptr;
  input[1]["caseList"][1]["stepList"][0]["testStepType"] = "TEST_SUITE";
  {
    // Six changes give six lines: reading carries on after a fault, and suite 0 is finished before
    // suite 1. A wrong type names the type it got, while a value that is not allowed is quoted, so
    // the sender can find it. The null testCaseId does not keep the steps of the same case from
    // being checked.
    EXPECT_EQ(read_both_ways(input),
                 "6 validation errors for list of TestSuiteDTO\n"
                 "0.active: value not allowed: expected a boolean, got \"maybe\"\n"
                 "0.caseList.0.stepList.1.stepOrderNumber: value not allowed: expected a whole number, got 2.5\n"
                 "0.caseList.0.stepList.1.actionDTO.actionParameters.0.value: wrong type: expected text, got number\n"
                 "1.caseList.1.testCaseId: null not allowed\n"
                 "1.caseList.1.stepList.0.testStepType: value not allowed: expected \"TEST_STEP\" or \"TEST_CASE\", "
                 "got \"TEST_SUITE\"\n"
                 "2: wrong type: expected object, got number");
  }
}

TEST(RecordReader, WrongInputShapesAndText) {
  // The top level must be a list; a single object is not taken as a list of one.
  EXPECT_THROW((void)read_suite_list(Json::object()), ValidationError);
  // A fault in the input as a whole has no path, so "(input)" stands in its place.
  EXPECT_EQ(violations_of<TestCaseDTO>(Json::array()), std::vector<std::string>{"(input): wrong type: expected object, got array"});
  EXPECT_TRUE(read_suite_list(std::string_view("[]")).empty());
  // Bad syntax, and a number no double can hold (which the JSON parser
  // reports as a different kind of error).
  for (const std::string_view text : {"[{\"id\": 1,", "45E4115E45E4", "[{\"id\": 1e999}]"}) {
    try {
      (void)read_suite_list(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValidationError& e) {
      // Text that cannot be parsed gives one violation for the whole input and nothing about
      // fields, because there is no value to look into.
      ASSERT_EQ(e.violations().size(), 1u) << text;
      EXPECT_EQ(e.violations()[0].reason, ViolationReason::invalid_json) << text;
      EXPECT_EQ(e.violations()[0].location, "(input)") << text;
    }
  }
}

// Every value of a valid suite list, replaced in turn by each JSON type,
// must give records or a ValidationError, never anything else, and the same
// from the value as from the text.
TEST(RecordReader, AnyValueReplacedAnywhereNeverCrashes) {
  // One suite with one case contains every record type on the way down while keeping the number of
  // combinations small.
  const Json base = Json::array({fx::suite(1, 1)});
  // Besides one value of each JSON type there are special forms: empty text and containers, a list
  // with a wrong element, an integer beyond the signed 64-bit range, and a text that is valid for
  // a step's kind.
  const Json replacements[] = {nullptr, 1, -1, 2.5, "x", "", true, Json::array(), Json::object(), Json::array({1}),
                               18446744073709551615ull, "TEST_CASE"};
  std::vector<Json::json_pointer> pointers;
  // A std::function, because the lambda calls itself by name; it captures by reference, so it sees
  // the finished walk when it runs.
  std::function<void(const Json&, const Json::json_pointer&)> walk = [&](const Json& node, const Json::json_pointer& at) {
    // Containers are recorded as well as their contents, and so is the root, whose pointer is
    // empty. Whole objects and lists, up to the entire input, are therefore replaced too.
    pointers.push_back(at);
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) walk(value, at / key);
    } else if (node.is_array()) {
      for (std::size_t i = 0; i < node.size(); ++i) walk(node[i], at / i);
    }
  };
  walk(base, Json::json_pointer());
  int rejected = 0;
  for (const auto& pointer : pointers) {
    for (const auto& replacement : replacements) {
      // Starts again from the valid list, so each input differs from it in a single place.
      Json input = base;
      input[pointer] = replacement;
      // Acceptance is fine here, since some replacements are valid for their field. Agreement of
      // the two ways is checked inside read_both_ways, and an exception other than ValidationError
      // escapes and fails the test.
      if (!read_both_ways(input).empty()) ++rejected;
    }
  }
  // Guards against a loop that tests nothing: if no replacement were rejected, the changed values
  // would not be reaching the reader.
  EXPECT_GT(rejected, 0);
}

namespace {

// A case whose first step embeds another case, `depth` cases in all, built as
// text so that no recursive code of ours or of the JSON library builds it.
std::string nested_case_text(int depth) {
  // Ends right after "stepCaseDTO": so that the next case can follow directly; the step, its list
  // and the case stay open.
  const std::string head =
      R"({"testCaseId": 1, "testCaseName": "n", "testCaseDescription": "d", "platform": "WEB", "template": null,)"
      R"( "projectId": 1, "stepList": [{"id": 1, "testStepType": "TEST_CASE", "stepOrderNumber": 1, "stepCaseDTO": )";
  // The innermost case has no stepList, which ends the nesting and also the loop that counts
  // levels in the test below.
  const std::string leaf =
      R"({"testCaseId": 1, "testCaseName": "n", "testCaseDescription": "d", "platform": "WEB", "template": null,)"
      R"( "projectId": 1})";
  std::string text;
  // Each outer case adds the head and the three closing characters. The leaf is shorter than that
  // sum, so depth times the sum is enough.
  text.reserve(static_cast<std::size_t>(depth) * (head.size() + 3));
  for (int i = 1; i < depth; ++i) text += head;
  text += leaf;
  // "}]}" closes a step, its list and its case, once for each head. Both loops start at 1 because
  // the leaf is itself a level: depth 3 gives two heads, the leaf and two closings, and depth 1
  // gives the leaf alone.
  for (int i = 1; i < depth; ++i) text += "}]}";
  return text;
}

}  // namespace

TEST(RecordReader, DeepNestingIsBoundedNotFatal) {
  // Exactly at the limit the case must still be read.
  const TestCaseDTO deepest_allowed = read_test_case(Json::parse(nested_case_text(kMaxCaseNesting)));
  int depth = 1;
  // Follows the first step of each case down to the one without steps. Starting from 1 counts the
  // outermost case, so the result shows that no level was dropped. Every non-empty list here has
  // an embedded case, which makes the dereference valid.
  for (const TestCaseDTO* c = &deepest_allowed; !c->stepList.empty(); c = &*c->stepList[0].stepCaseDTO) ++depth;
  EXPECT_EQ(depth, kMaxCaseNesting);

  // One level too many checks the exact boundary; 10000 checks that going far beyond it is also an
  // ordinary error and does not exhaust the stack.
  for (int too_deep : {kMaxCaseNesting + 1, 10000}) {
    const Json input = Json::parse(nested_case_text(too_deep));
    try {
      (void)read_test_case(input);
      FAIL() << "accepted " << too_deep;
    } catch (const ValidationError& e) {
      // One violation for either depth: the reader stops at the limit and reports nothing from the
      // levels below.
      ASSERT_EQ(e.violations().size(), 1u);
      const auto& v = e.violations()[0];
      EXPECT_EQ(v.reason, ViolationReason::value_not_allowed);
      EXPECT_EQ(v.detail, "test cases nested deeper than " + std::to_string(kMaxCaseNesting) + " levels");
      // The full path repeats the same part once per level, so only its beginning is compared.
      EXPECT_EQ(v.location.rfind("stepList.0.stepCaseDTO.", 0), 0u);
    }
  }
  // The same inside a suite list read from text (past the fast parser's own depth limit).
  const std::string list = R"([{"id": 1, "testSuiteName": "s", "testSuiteDescription": "d", "platform": "WEB", )"
                           R"("active": true, "caseList": [)" + nested_case_text(10000) + "]}]";
  try {
    (void)read_suite_list(std::string_view(list));
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.violations().size(), 1u);
    // The path now starts with the suite's and the case's position, which shows that reading from
    // text reports nested faults in the same form as reading a value.
    EXPECT_EQ(e.violations()[0].location.rfind("0.caseList.0.stepList.0.stepCaseDTO.", 0), 0u);
  }
}

TEST(RecordReader, StepKindComparesWithItsText) {
  TestStepTypeEnum kind = TestStepTypeEnum::TEST_CASE;
  EXPECT_TRUE(kind == "TEST_CASE");
  // The comparison has to work with the text on either side, since test macros and callers may put
  // it first.
  EXPECT_TRUE("TEST_CASE" == kind);
  EXPECT_FALSE(kind == "TEST_STEP");
  // Letter case matters, in line with the reader, which rejects "test_case" as a kind.
  EXPECT_FALSE(kind == "test_case");
  EXPECT_TRUE(kind != TestStepTypeEnum::TEST_STEP);
}
