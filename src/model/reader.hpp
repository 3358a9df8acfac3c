#pragma once
// Reading JSON into records, all-or-nothing.
//
// Every violation anywhere in the input is collected with its location and
// reason; if there is at least one, nothing is returned and the caller gets
// one ValidationError listing them all. Its text (what()) is stable:
//
//   2 validation errors for list of TestSuiteDTO
//   0.caseList.1.stepList.2.actionDTO.actionName: missing
//   1.active: value not allowed: expected a boolean, got "maybe"
//
// The first line counts the violations ("1 validation error for TestCaseDTO"
// in the singular); each further line is one violation: its location (list
// indexes and keys from the top, joined by "."; "(input)" for the input
// itself), ": ", and its reason — "missing", "null not allowed",
// "wrong type: expected <type>, got <JSON type>" or
// "value not allowed: <why>".
//
// Embedded test cases (a step's stepCaseDTO) may nest at most
// kMaxCaseNesting test cases deep, counting the outermost; deeper input is a
// violation at the stepCaseDTO that goes too deep, so no reader, generator,
// copy or destructor ever recurses without bound.

#include "common/python_json.hpp"
#include "model/records.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::model {

using Json = python_json::Json;

inline constexpr int kMaxCaseNesting = 100;

enum class ViolationReason : unsigned char {
  missing,
  null_not_allowed,
  wrong_type,
  value_not_allowed,
  invalid_json,  // only when reading from text
};

std::string_view reason_text(ViolationReason reason);

struct Violation {
  std::string location;  // "0.caseList.1.stepList.2.actionDTO.actionName", or "(input)"
  ViolationReason reason;
  std::string detail;  // may be empty

  /// "<location>: <reason>[: <detail>]"
  std::string line() const;
};

class ValidationError : public std::runtime_error {
 public:
  ValidationError(std::string_view subject, std::vector<Violation> violations);

  const std::vector<Violation>& violations() const noexcept { return violations_; }

 private:
  std::vector<Violation> violations_;
};

/// A JSON array of suite objects → the suites in the same order.
std::vector<TestSuiteDTO> read_suite_list(const Json& input);
/// The same from JSON text; malformed text is a ValidationError too.
std::vector<TestSuiteDTO> read_suite_list(std::string_view json_text);

/// One test-case object → TestCaseDTO.
TestCaseDTO read_test_case(const Json& input);

/// Any record from an object of values by field name, under the same rules;
/// this is how TestLog, TestLogDetail and ProjectGlobalParamDTO are built
/// (a step id "42" becomes 42; a missing required value is an error).
/// Defined for every record type of model/records.hpp.
template <class Record>
Record read_record(const Json& input);

}  // namespace korvane::model
