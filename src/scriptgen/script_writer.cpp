/*
 * Turns test definitions into a list of Python source lines for a step script. The suite entry
 * points frame the cases with RUNNING and COMPLETED log calls and walk embedded cases to full
 * depth through process_test_case, resolving suite parameters with a SuiteBindings index built on
 * first use. The single-case entry point writes no such log calls, uses no suite bindings and
 * carries a BlockContext from step to step instead. Step lists are sorted in place in the caller's
 * objects, and a ScriptGenerationError ends generation without returning a partial script.
 */
#include "scriptgen/script_writer.hpp"

#include "scriptgen/step_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace korvane::scriptgen {
namespace {

void print_to_stdout(const std::string& line) {
  // Several runs may generate at once; keep each printed line whole.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  // fwrite takes the length, so a line containing a NUL is still written whole. The flush makes
  // the line visible at once when stdout is a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string run_level_line(std::string_view status, std::int64_t scheduler_id,
                           const std::optional<std::int64_t>& project_id, const std::string& suite_runtime_id) {
  // status goes between the quotes unescaped, so it must be a fixed word such as RUNNING, while
  // the run id is escaped by single_quoted. Scheduler 7, no project and id ab give
  // seleniumHelper.createAndSendTestLog('RUNNING', 7, None, 'ab').
  return cat("seleniumHelper.createAndSendTestLog('", status, "', ", std::to_string(scheduler_id), ", ",
             int_or_none(project_id), ", ", single_quoted(suite_runtime_id), ")");
}

}  // namespace

// ---------------------------------------------------------------------------
// Suite bindings

std::string related_param_key(std::int64_t suite_id, std::int64_t test_case_id,
                              const std::optional<std::int64_t>& step_id) {
  // Suite 3, case 12, step 45 gives suite:3;case:12;step:45, and a missing step id ends in
  // step:None. SuiteBindings::find compares this text exactly with relatedParamId, so its format
  // must match the stored one.
  return cat("suite:", std::to_string(suite_id), ";case:", std::to_string(test_case_id), ";step:",
             int_or_none(step_id));
}

SuiteBindings::SuiteBindings(const std::vector<model::TestSuiteParameterDTO>& parameters, std::int64_t suite_id)
    : parameters_(parameters), suite_id_(suite_id) {}

// Builds the lookup index once. built_ is set before the work, so an ordering failure is kept in
// order_error_ and thrown again by later check_order() calls instead of being recomputed. The
// index holds pointers into parameters_, which must not be resized afterwards.
void SuiteBindings::build() const {
  if (built_) return;
  built_ = true;
  std::vector<const model::TestSuiteParameterDTO*> ordered;
  ordered.reserve(parameters_.size());
  for (const auto& p : parameters_) ordered.push_back(&p);
  // A lone parameter needs no ordering and may lack an id. With two or more, this check makes it
  // valid for the sort below to dereference id.
  if (ordered.size() >= 2) {
    for (const auto* p : ordered) {
      if (!p->id) {
        order_error_ = cat("Suite parameters cannot be ordered: parameter with key '", p->key, "' has no id");
        return;
      }
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return *a->id < *b->id; });
  }
  by_related_.reserve(ordered.size());
  for (const auto* p : ordered) {
    if (p->relatedParamId) by_related_.push_back(p);
  }
  // Stability keeps the id order among parameters sharing a relatedParamId. If ids 5 and 2 have
  // the same relatedParamId and key, 2 comes first and is the one find() returns.
  std::stable_sort(by_related_.begin(), by_related_.end(),
                   [](const auto* a, const auto* b) { return *a->relatedParamId < *b->relatedParamId; });
}

void SuiteBindings::check_order() const {
  build();
  if (order_error_) throw ScriptGenerationError(*order_error_);
}

const std::string* SuiteBindings::find(std::string_view key, const std::string& related_param_id) const {
  check_order();
  // Binary search finds the start of the run with this relatedParamId, then the loop scans that
  // run for the key. The result points into the parameter itself; nullptr means there is no
  // binding.
  auto it = std::lower_bound(by_related_.begin(), by_related_.end(), related_param_id,
                             [](const auto* p, const std::string& related) { return *p->relatedParamId < related; });
  for (; it != by_related_.end() && *(*it)->relatedParamId == related_param_id; ++it) {
    if ((*it)->key == key) return &(*it)->value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Shared

TestWriterHelper::TestWriterHelper(GlobalParamLookup lookup, ConsolePrinter print)
    : lookup_(std::move(lookup)),
      print_(print ? std::move(print) : ConsolePrinter(print_to_stdout)),
      log_(logging::get_logger("testsuite")) {}

void TestWriterHelper::print(const std::string& line) const { print_(line); }

// ---------------------------------------------------------------------------
// Suite mode

std::vector<std::string> TestWriterHelper::generate_selenium_script(std::int64_t schedulerId,
                                                                    model::TestSuiteDTO& testSuite,
                                                                    const std::string& suite_runtime_id) const {
  std::vector<std::string> lines;
  lines.emplace_back(kBindByLine);
  lines.emplace_back(kBindActionParameterLine);
  lines.push_back(run_level_line("RUNNING", schedulerId, testSuite.projectId, suite_runtime_id));
  // Shared by the whole case list, so the parameters are sorted at most once per script.
  const SuiteBindings bindings(testSuite.testSuiteParameters, testSuite.id);
  for (auto& test_case : testSuite.caseList) process_test_case(lines, test_case, bindings);
  lines.push_back(run_level_line("COMPLETED", schedulerId, testSuite.projectId, suite_runtime_id));
  return lines;
}

std::vector<std::string> TestWriterHelper::generate_selenium_script_testcase(
    std::int64_t schedulerId, model::TestSuiteDTO& testSuite, model::TestCaseDTO& testcase,
    const std::string& suite_runtime_id) const {
  const std::string scheduler = std::to_string(schedulerId);
  const std::string project = int_or_none(testSuite.projectId);
  const std::string run_id = single_quoted(suite_runtime_id);
  std::vector<std::string> lines;
  lines.emplace_back(kBindByLine);
  lines.push_back(cat("seleniumHelper.createAndSendTestLog('RUNNING', ", scheduler, ",", project,
                      ",suiteRuntimeId=", run_id, ")"));
  const SuiteBindings bindings(testSuite.testSuiteParameters, testSuite.id);
  process_test_case(lines, testcase, bindings);
  // Scheduler 7, project 3 and id ab give
  // seleniumHelper.createAndSendTestLog('COMPLETED',7,3,suiteRuntimeId='ab').
  lines.push_back(cat("seleniumHelper.createAndSendTestLog('COMPLETED',", scheduler, ",", project,
                      ",suiteRuntimeId=", run_id, ")"));
  return lines;
}

void TestWriterHelper::process_test_case(std::vector<std::string>& selenium_script_lines,
                                         model::TestCaseDTO& testCase, const SuiteBindings& suiteParameters) const {
  // Embedded cases may nest to any depth; an explicit stack keeps a deep
  // (or hostile) tree from exhausting the thread's stack.
  struct Frame {
    model::TestCaseDTO* test_case;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const auto open = [&](model::TestCaseDTO& tc) {
    write_case_header(selenium_script_lines, nullptr, tc);
    sort_steps(tc.stepList);
    stack.push_back({&tc, 0});
  };
  open(testCase);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.test_case->stepList.size()) {
      stack.pop_back();
      continue;
    }
    model::TestCaseDTO& owner = *frame.test_case;
    // next moves on before an embedded case is opened, so the parent resumes after that step once
    // the child's frame is popped. Steps s1, embedded B holding b1, then s3 come out as s1, B's
    // header, b1, s3. owner and step refer to the definitions, not to the stack, and so survive
    // its reallocation.
    model::TestStepDTO& step = owner.stepList[frame.next++];
    if (step.testStepType == model::TestStepTypeEnum::TEST_CASE) {
      if (!step.stepCaseDTO) {
        throw ScriptGenerationError(cat("Step ", int_or_none(step.id), ": embedded test case (stepCaseDTO) is null"));
      }
      open(*step.stepCaseDTO);  // invalidates `frame`, which is not used again
    } else {
      // Uses the id and project of the case that directly holds the step, so parameters of an
      // embedded case are looked up under its own id, not the outermost one's.
      write_step_properties(step, selenium_script_lines, owner.id, suiteParameters, owner.projectId);
    }
  }
}

std::optional<Json> TestWriterHelper::find_step_parameter_value(std::string_view filterkey,
                                                                const std::optional<std::int64_t>& step_id,
                                                                std::int64_t testCaseId,
                                                                const SuiteBindings& suiteParameters,
                                                                std::int64_t projectId) const {
  // A leading $ selects the project's global parameters, and the key is passed to the lookup with
  // the $ included. Other keys are resolved from the suite bindings, where a missing binding
  // yields nullopt rather than an error.
  if (!filterkey.empty() && filterkey.front() == '$') {
    const std::string key(filterkey);
    print("startswith $ ile başladığı için database gidiliyor");
    print(key);
    if (!lookup_) throw ScriptGenerationError("No global-parameter lookup is configured");
    const std::optional<Json> response = lookup_(projectId, key);
    if (!response) {
      throw ScriptGenerationError(
          cat("Global parameter '", key, "' could not be fetched for project ", std::to_string(projectId)));
    }
    if (!response->is_object()) {
      throw ScriptGenerationError(cat("Global parameter '", key, "': the answer is not a JSON object"));
    }
    // An answer without data, or data without value, keeps this starting text. An explicit null
    // value becomes nullopt, while data that is null or not an object throws.
    Json value = "";
    if (const auto data = response->find("data"); data != response->end()) {
      if (!data->is_object()) {
        throw ScriptGenerationError(cat("Global parameter '", key, "': the answer's data is ",
                                        data->is_null() ? "null" : "not an object"));
      }
      if (const auto v = data->find("value"); v != data->end()) value = *v;
    }
    print("databaseden çekilen data;");
    print(text_form(value));
    if (value.is_null()) return std::nullopt;
    return value;
  }
  const std::string related = related_param_key(suiteParameters.suite_id(), testCaseId, step_id);
  if (const std::string* value = suiteParameters.find(filterkey, related)) return Json(*value);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Single-case mode

std::vector<std::string> TestWriterHelper::test_generate_selenium_script(model::TestCaseDTO& testCase) const {
  std::vector<std::string> lines;
  lines.emplace_back(kBindByLine);
  test_process_test_case(lines, testCase);
  return lines;
}

void TestWriterHelper::test_process_test_case(std::vector<std::string>& selenium_script_lines,
                                              model::TestCaseDTO& testCase) const {
  // One context serves the case header, the case's own steps and those of embedded cases, so block
  // state is not reset at an embedded case's boundary.
  BlockContext ctx;
  write_case_header(selenium_script_lines, &ctx, testCase);
  sort_steps(testCase.stepList);
  for (auto& step : testCase.stepList) {
    if (step.testStepType == model::TestStepTypeEnum::TEST_CASE) {
      if (!step.stepCaseDTO) {
        throw ScriptGenerationError(cat("Step ", int_or_none(step.id), ": embedded test case (stepCaseDTO) is null"));
      }
      // One level only: steps of the embedded case are written as steps,
      // with the embedded case's parameters and project.
      model::TestCaseDTO& embedded = *step.stepCaseDTO;
      sort_steps(embedded.stepList);
      for (const auto& inner : embedded.stepList) {
        test_write_step_properties(inner, selenium_script_lines, embedded, ctx);
      }
    } else {
      test_write_step_properties(step, selenium_script_lines, testCase, ctx);
    }
  }
}

void TestWriterHelper::append_line(std::vector<std::string>& lines, const BlockContext& ctx, std::string_view code) {
  if (ctx.indent_level <= 0) {
    lines.emplace_back(code);
    return;
  }
  std::string line;
  line.reserve(ctx.indent.size() * static_cast<std::size_t>(ctx.indent_level) + code.size());
  // The prefix goes in front of the first character only, so later lines inside code that holds
  // line feeds are not indented. A two-space indent at level 2 puts four spaces before the code.
  for (int i = 0; i < ctx.indent_level; ++i) line += ctx.indent;
  line += code;
  lines.push_back(std::move(line));
}

}  // namespace korvane::scriptgen
