#pragma once
// Step script generation: turns test records into the Python step script that
// the embedded interpreter runs against `seleniumHelper`.
//
// Two modes share this class. Suite mode (generate_selenium_script,
// generate_selenium_script_testcase) resolves step parameters against the
// suite's bindings and, for "$" keys, project global parameters. Single-case
// mode (test_generate_selenium_script) takes values from the step and the
// case, treats "$" values as global parameters, and lets "python" steps open
// indented blocks that later steps are written into.
//
// A script is a list of lines; the caller joins them with "\n".

#include "common/logging.hpp"
#include "model/records.hpp"
#include "scriptgen/literals.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::scriptgen {

/// Generation failed; no script is produced. The caller logs it and drops the script.
class ScriptGenerationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The project global-parameter lookup: the backend's decoded JSON answer to
/// a query for `key` in `project_id`, or nullopt when the request failed.
using GlobalParamLookup = std::function<std::optional<Json>(std::int64_t project_id, const std::string& key)>;

/// Where the console lines of global-parameter lookups go (standard output
/// unless a test captures them). Called with one line at a time.
using ConsolePrinter = std::function<void(const std::string& line)>;

/// A suite's parameter bindings, ordered by ascending `id` (stable) and indexed
/// by related-parameter key. The order is made once per script instead of once
/// per step; the first use fails, as ordering would, when the suite has two or
/// more parameters and one of them has no `id`.
class SuiteBindings {
 public:
  SuiteBindings(const std::vector<model::TestSuiteParameterDTO>& parameters, std::int64_t suite_id);

  std::int64_t suite_id() const { return suite_id_; }
  /// Throws ScriptGenerationError when the parameters cannot be ordered.
  void check_order() const;
  /// Value of the first binding (ascending id) with exactly this key and related-parameter key.
  const std::string* find(std::string_view key, const std::string& related_param_id) const;

 private:
  void build() const;

  const std::vector<model::TestSuiteParameterDTO>& parameters_;
  std::int64_t suite_id_;
  mutable bool built_ = false;
  mutable std::optional<std::string> order_error_;
  // Bound parameters ordered by related-parameter key, ascending id within one key.
  mutable std::vector<const model::TestSuiteParameterDTO*> by_related_;
};

/// "suite:«suiteId»;case:«testCaseId»;step:«stepId»"
std::string related_param_key(std::int64_t suite_id, std::int64_t test_case_id, const std::optional<std::int64_t>& step_id);

/// Open blocks of a single-case script ("python" steps whose last line ends in ':').
struct BlockContext {
  std::string indent = "    ";
  int indent_level = 0;
};

class TestWriterHelper {
 public:
  /// `lookup` may be empty only when no "$" parameter is ever resolved.
  explicit TestWriterHelper(GlobalParamLookup lookup, ConsolePrinter print = {});

  // ---- suite mode ----
  std::vector<std::string> generate_selenium_script(std::int64_t schedulerId, model::TestSuiteDTO& testSuite,
                                                    const std::string& suite_runtime_id) const;
  std::vector<std::string> generate_selenium_script_testcase(std::int64_t schedulerId, model::TestSuiteDTO& testSuite,
                                                             model::TestCaseDTO& testcase,
                                                             const std::string& suite_runtime_id) const;
  /// Appends the block of one case and of every case embedded in it (any depth).
  void process_test_case(std::vector<std::string>& selenium_script_lines, model::TestCaseDTO& testCase,
                         const SuiteBindings& suiteParameters) const;
  std::optional<Json> find_step_parameter_value(std::string_view filterkey, const std::optional<std::int64_t>& step_id,
                                                std::int64_t testCaseId, const SuiteBindings& suiteParameters,
                                                std::int64_t projectId) const;
  void write_step_properties(const model::TestStepDTO& step, std::vector<std::string>& selenium_script_lines,
                             std::int64_t testCaseId, const SuiteBindings& suiteParameters,
                             std::int64_t projectId) const;

  // ---- single-case mode ----
  std::vector<std::string> test_generate_selenium_script(model::TestCaseDTO& testCase) const;
  void test_process_test_case(std::vector<std::string>& selenium_script_lines, model::TestCaseDTO& testCase) const;
  void test_write_step_properties(const model::TestStepDTO& step, std::vector<std::string>& selenium_script_lines,
                                  const model::TestCaseDTO& testCase, BlockContext& ctx) const;
  static void append_line(std::vector<std::string>& lines, const BlockContext& ctx, std::string_view code);
  std::optional<Json> find_parameter_for_single_case(std::string_view key_to_find, const model::TestStepDTO& step,
                                                     const model::TestCaseDTO& test_case) const;

 private:
  void print(const std::string& line) const;

  GlobalParamLookup lookup_;
  ConsolePrinter print_;
  logging::Logger& log_;
};

/// The statements at the head of every script that bind the namespace's
/// `By` and `ActionParameterDTO` to the embedded runtime module's objects.
inline constexpr std::string_view kBindByLine = "from korvane_runtime import By";
inline constexpr std::string_view kBindActionParameterLine = "from korvane_runtime import ActionParameterDTO";

/// The standalone script of each suite in order (a plain browser-driving
/// script that needs no step runtime), all lines in one list. `start_page`
/// is the configured address the script opens first.
std::vector<std::string> get_python_script(std::int64_t schedulerId, const std::optional<std::int64_t>& projectId,
                                           std::vector<model::TestSuiteDTO>& testSuiteList,
                                           std::string_view start_page);

}  // namespace korvane::scriptgen
