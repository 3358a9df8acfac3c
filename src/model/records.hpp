#pragma once
// The test model: the records the backend sends (suites, cases, steps,
// actions, parameters) and the three records the agent posts back (TestLog,
// TestLogDetail, ProjectGlobalParamDTO).
//
// Every record is a plain value type. Its fields are declared once, in the
// record's `fields()` table: field name (the JSON key, case-sensitive), the
// member it fills, its kind (required / required-but-nullable / optional) and
// an optional input alias. That one table drives reading (model/reader.hpp),
// the wire form (model/wire.hpp) and the printed form (model/printed.hpp).
//
// How member types map to the backend's field types:
//   std::int64_t / std::optional<std::int64_t>   integer (nullable when optional<>)
//   std::string  / std::optional<std::string>    text
//   bool         / std::optional<bool>           boolean
//   double                                       floating number
//   std::vector<Record>                          list of records (never null)
//   std::optional<Record>                        nested record (null or absent = empty)
//   TestStepTypeEnum                             step kind
//
// Every record starts with `id`. The backend's records all derive from one
// base with that single field; here each record lists `id` itself, because
// TestSuiteDTO and TestCaseDTO require it non-null while all others allow
// null, and a C++ base class would force one type on all of them.
//
// The field `template` of TestCaseDTO is a C++ keyword; its member is
// `template_`, its name everywhere outside C++ stays "template".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace korvane::model {

enum class FieldKind : unsigned char {
  required,           // key present, value not null
  required_nullable,  // key present, value may be null
  optional,           // key may be absent (member keeps its default); null accepted where the type allows
};

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;
  std::string_view name;
  Member Record::*member;
  FieldKind kind;
  std::string_view alias{};  // second accepted input key; wins when both are present
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member, FieldKind kind,
                                      std::string_view alias = {}) {
  return Field<Record, Member>{name, member, kind, alias};
}

/// The step kind. A member compares equal to its text, so both
/// `step.testStepType == TestStepTypeEnum::TEST_CASE` and
/// `step.testStepType == "TEST_CASE"` hold for an embedded-case step.
class TestStepTypeEnum {
 public:
  enum Value : unsigned char { TEST_STEP, TEST_CASE };

  constexpr TestStepTypeEnum(Value value = TEST_STEP) : value_(value) {}  // NOLINT: implicit by design

  constexpr Value value() const { return value_; }
  constexpr std::string_view text() const { return value_ == TEST_CASE ? "TEST_CASE" : "TEST_STEP"; }

  /// The member whose text is exactly `text` (case-sensitive), if any.
  static constexpr std::optional<TestStepTypeEnum> from_text(std::string_view text) {
    if (text == "TEST_STEP") return TestStepTypeEnum{TEST_STEP};
    if (text == "TEST_CASE") return TestStepTypeEnum{TEST_CASE};
    return std::nullopt;
  }

  friend constexpr bool operator==(TestStepTypeEnum a, TestStepTypeEnum b) { return a.value_ == b.value_; }
  friend constexpr bool operator==(TestStepTypeEnum a, std::string_view text) { return a.text() == text; }

 private:
  Value value_;
};

/// The common base of the backend's records: just the identifier.
struct BaseDTO {
  static constexpr std::string_view record_name = "BaseDTO";
  std::optional<std::int64_t> id;

  static constexpr auto fields() { return std::make_tuple(field("id", &BaseDTO::id, FieldKind::required_nullable)); }
  friend bool operator==(const BaseDTO&, const BaseDTO&) = default;
};

/// One locator of an action's target element.
struct ActionParameterDTO {
  static constexpr std::string_view record_name = "ActionParameterDTO";
  std::optional<std::int64_t> id;
  std::string key;    // ID, XPATH, CSS_SELECTOR, ... or IMAGE (compared upper-cased)
  std::string value;  // locator expression or picture address
  std::string tagName;
  std::int64_t actionId = 0;

  static constexpr auto fields() {
    using R = ActionParameterDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("key", &R::key, FieldKind::required),
                           field("value", &R::value, FieldKind::required),
                           field("tagName", &R::tagName, FieldKind::required),
                           field("actionId", &R::actionId, FieldKind::required));
  }
  friend bool operator==(const ActionParameterDTO&, const ActionParameterDTO&) = default;
};

/// What a step does.
struct ActionDTO {
  static constexpr std::string_view record_name = "ActionDTO";
  std::optional<std::int64_t> id;
  std::string actionName;
  std::string actionDescription;
  std::string actionType;  // compared after trimming and lower-casing
  std::string pageName;
  std::string platform;
  std::vector<ActionParameterDTO> actionParameters;  // must be present; may be empty
  std::string successMessage;
  std::string errorMessage;

  static constexpr auto fields() {
    using R = ActionDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("actionName", &R::actionName, FieldKind::required),
                           field("actionDescription", &R::actionDescription, FieldKind::required),
                           field("actionType", &R::actionType, FieldKind::required),
                           field("pageName", &R::pageName, FieldKind::required),
                           field("platform", &R::platform, FieldKind::required),
                           field("actionParameters", &R::actionParameters, FieldKind::required),
                           field("successMessage", &R::successMessage, FieldKind::required),
                           field("errorMessage", &R::errorMessage, FieldKind::required));
  }
  friend bool operator==(const ActionDTO&, const ActionDTO&) = default;
};

/// A keyed parameter of a step.
struct TestStepParameterDTO {
  static constexpr std::string_view record_name = "TestStepParameterDTO";
  std::optional<std::int64_t> id;
  std::int64_t stepId = 0;
  std::string key;  // "$..." names a global parameter or a storage key
  std::string value;

  static constexpr auto fields() {
    using R = TestStepParameterDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("stepId", &R::stepId, FieldKind::required),
                           field("key", &R::key, FieldKind::required),
                           field("value", &R::value, FieldKind::required));
  }
  friend bool operator==(const TestStepParameterDTO&, const TestStepParameterDTO&) = default;
};

/// A keyed parameter of a test case.
struct TestCaseParameterDTO {
  static constexpr std::string_view record_name = "TestCaseParameterDTO";
  std::optional<std::int64_t> id;
  std::int64_t caseId = 0;
  std::string key;
  std::string value;

  static constexpr auto fields() {
    using R = TestCaseParameterDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("caseId", &R::caseId, FieldKind::required),
                           field("key", &R::key, FieldKind::required),
                           field("value", &R::value, FieldKind::required));
  }
  friend bool operator==(const TestCaseParameterDTO&, const TestCaseParameterDTO&) = default;
};

/// A parameter value that a suite binds to one step of one case.
struct TestSuiteParameterDTO {
  static constexpr std::string_view record_name = "TestSuiteParameterDTO";
  std::optional<std::int64_t> id;  // orders several matches (ascending)
  std::int64_t suiteId = 0;
  std::string key;
  std::string value;
  std::optional<std::string> relatedParamId;  // "suite:<id>;case:<id>;step:<id>"

  static constexpr auto fields() {
    using R = TestSuiteParameterDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("suiteId", &R::suiteId, FieldKind::required),
                           field("key", &R::key, FieldKind::required),
                           field("value", &R::value, FieldKind::required),
                           field("relatedParamId", &R::relatedParamId, FieldKind::optional));
  }
  friend bool operator==(const TestSuiteParameterDTO&, const TestSuiteParameterDTO&) = default;
};

/// A project preference carried inside a suite (read and carried, never consulted).
struct ProjectPreferenceDTO {
  static constexpr std::string_view record_name = "ProjectPreferenceDTO";
  std::optional<std::int64_t> id;
  std::int64_t projectId = 0;
  std::string key;
  std::string value;
  std::optional<std::string> description;
  std::optional<bool> status;

  static constexpr auto fields() {
    using R = ProjectPreferenceDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::optional),
                           field("projectId", &R::projectId, FieldKind::required),
                           field("key", &R::key, FieldKind::required),
                           field("value", &R::value, FieldKind::required),
                           field("description", &R::description, FieldKind::optional),
                           field("status", &R::status, FieldKind::optional));
  }
  friend bool operator==(const ProjectPreferenceDTO&, const ProjectPreferenceDTO&) = default;
};

struct TestStepDTO;

/// One test case. The input normally names its identifier `testCaseId`;
/// after reading it is `id`.
struct TestCaseDTO {
  static constexpr std::string_view record_name = "TestCaseDTO";
  std::int64_t id = 0;
  std::string testCaseName;
  std::string testCaseDescription;
  std::string platform;
  std::optional<bool> template_;  // field "template"
  std::int64_t projectId = 0;
  std::vector<TestStepDTO> stepList;  // sorted by stepOrderNumber by the generator, not by the reader
  std::vector<TestCaseParameterDTO> testCaseParameters;
  std::optional<std::string> startPageUrl;

  static constexpr auto fields() {
    using R = TestCaseDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required, "testCaseId"),
                           field("testCaseName", &R::testCaseName, FieldKind::required),
                           field("testCaseDescription", &R::testCaseDescription, FieldKind::required),
                           field("platform", &R::platform, FieldKind::required),
                           field("template", &R::template_, FieldKind::required_nullable),
                           field("projectId", &R::projectId, FieldKind::required),
                           field("stepList", &R::stepList, FieldKind::optional),
                           field("testCaseParameters", &R::testCaseParameters, FieldKind::optional),
                           field("startPageUrl", &R::startPageUrl, FieldKind::optional));
  }
  friend bool operator==(const TestCaseDTO&, const TestCaseDTO&) = default;
};

/// One step of a test case: an action step ("TEST_STEP") or an embedded
/// test case ("TEST_CASE").
struct TestStepDTO {
  static constexpr std::string_view record_name = "TestStepDTO";
  std::optional<std::int64_t> id;
  TestStepTypeEnum testStepType;
  std::int64_t stepOrderNumber = 0;
  std::vector<TestStepParameterDTO> testStepParameters;
  std::optional<ActionDTO> actionDTO;
  std::optional<TestCaseDTO> stepCaseDTO;

  static constexpr auto fields() {
    using R = TestStepDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("testStepType", &R::testStepType, FieldKind::required),
                           field("stepOrderNumber", &R::stepOrderNumber, FieldKind::required),
                           field("testStepParameters", &R::testStepParameters, FieldKind::optional),
                           field("actionDTO", &R::actionDTO, FieldKind::optional),
                           field("stepCaseDTO", &R::stepCaseDTO, FieldKind::optional));
  }
  friend bool operator==(const TestStepDTO&, const TestStepDTO&) = default;
};

/// One test suite.
struct TestSuiteDTO {
  static constexpr std::string_view record_name = "TestSuiteDTO";
  std::int64_t id = 0;
  std::string testSuiteName;
  std::string testSuiteDescription;
  std::string platform;
  std::optional<std::string> browser;  // copied into each script entry's "platform"
  bool active = false;
  std::optional<std::int64_t> projectId;
  std::vector<TestCaseDTO> caseList;
  std::vector<TestSuiteParameterDTO> testSuiteParameters;
  std::vector<ProjectPreferenceDTO> project_preferences;  // input alias "projectPreferenceDTOS"

  static constexpr auto fields() {
    using R = TestSuiteDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required),
                           field("testSuiteName", &R::testSuiteName, FieldKind::required),
                           field("testSuiteDescription", &R::testSuiteDescription, FieldKind::required),
                           field("platform", &R::platform, FieldKind::required),
                           field("browser", &R::browser, FieldKind::optional),
                           field("active", &R::active, FieldKind::required),
                           field("projectId", &R::projectId, FieldKind::optional),
                           field("caseList", &R::caseList, FieldKind::optional),
                           field("testSuiteParameters", &R::testSuiteParameters, FieldKind::optional),
                           field("project_preferences", &R::project_preferences, FieldKind::optional,
                                 "projectPreferenceDTOS"));
  }
  friend bool operator==(const TestSuiteDTO&, const TestSuiteDTO&) = default;
};

/// A project-wide named value kept on the backend (the agent sends id null).
struct ProjectGlobalParamDTO {
  static constexpr std::string_view record_name = "ProjectGlobalParamDTO";
  std::optional<std::int64_t> id;
  std::int64_t projectId = 0;
  std::string key;
  std::string value;

  static constexpr auto fields() {
    using R = ProjectGlobalParamDTO;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("projectId", &R::projectId, FieldKind::required),
                           field("key", &R::key, FieldKind::required),
                           field("value", &R::value, FieldKind::required));
  }
  friend bool operator==(const ProjectGlobalParamDTO&, const ProjectGlobalParamDTO&) = default;
};

/// Run-level log record ("RUNNING", "COMPLETED", "FAILED").
struct TestLog {
  static constexpr std::string_view record_name = "TestLog";
  std::optional<std::int64_t> id;
  std::string status;
  std::string runtimeId;
  std::int64_t testSchedulerId = 0;
  std::int64_t projectId = 0;
  std::string suiteRuntimeId;

  static constexpr auto fields() {
    using R = TestLog;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("status", &R::status, FieldKind::required),
                           field("runtimeId", &R::runtimeId, FieldKind::required),
                           field("testSchedulerId", &R::testSchedulerId, FieldKind::required),
                           field("projectId", &R::projectId, FieldKind::required),
                           field("suiteRuntimeId", &R::suiteRuntimeId, FieldKind::required));
  }
  friend bool operator==(const TestLog&, const TestLog&) = default;
};

/// Step-level log record. Note `runTimeId` (capital T), unlike TestLog's `runtimeId`.
struct TestLogDetail {
  static constexpr std::string_view record_name = "TestLogDetail";
  std::optional<std::int64_t> id;
  std::string status;
  std::optional<std::string> screenShotPath;
  std::string log;
  std::int64_t testStepId = 0;
  std::string runTimeId;
  double seconds = 0;
  std::string suiteRuntimeId;
  std::optional<std::string> pageName;

  static constexpr auto fields() {
    using R = TestLogDetail;
    return std::make_tuple(field("id", &R::id, FieldKind::required_nullable),
                           field("status", &R::status, FieldKind::required),
                           field("screenShotPath", &R::screenShotPath, FieldKind::required_nullable),
                           field("log", &R::log, FieldKind::required),
                           field("testStepId", &R::testStepId, FieldKind::required),
                           field("runTimeId", &R::runTimeId, FieldKind::required),
                           field("seconds", &R::seconds, FieldKind::required),
                           field("suiteRuntimeId", &R::suiteRuntimeId, FieldKind::required),
                           field("pageName", &R::pageName, FieldKind::optional));
  }
  friend bool operator==(const TestLogDetail&, const TestLogDetail&) = default;
};

}  // namespace korvane::model
