// Script skeletons of both modes, step order and nesting, parameter
// resolution, and python-step blocks run in the interpreter.

#include "fixtures.hpp"

namespace korvane::scriptgen::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::vector<ActionParameterDTO> kId = {locator("id", "q")};

// Expected suite-mode line for action("click", "Name", kId). The remaining texts are the defaults
// of the fixture builders: messages ok and bad, tag input, locator id 1 and action id 7.
std::string click_line(int id) {
  return "seleniumHelper.click(\"" + std::to_string(id) +
         "\", By.ID, \"q\", \"Name\",\"ok\",\"bad\",[ActionParameterDTO(id=1, key='id', value='q', tagName='input', "
         "actionId=7)])";
}

// ------------------------------------------------------------------ skeleton

TEST(SuiteScript, WholeSuiteLinesInOrderWithStepsSorted) {
  Generator gen;
  // Step 21 is listed first but has order number 2, so the expected lines show sorting by order
  // number rather than by list position.
  auto s = suite(1, {test_case(2, {step(21, 2, action("click", "Name", kId)), step(20, 1, action("click", "Name", kId))})});
  // An empty start page is still a set value and writes a get_page line; a case without one writes
  // none.
  s.caseList[0].startPageUrl = "";
  const auto lines = gen.helper.generate_selenium_script(9, s, "run-1");
  EXPECT_THAT(lines, ElementsAre("from korvane_runtime import By", "from korvane_runtime import ActionParameterDTO",
                                 "seleniumHelper.createAndSendTestLog('RUNNING', 9, 3, 'run-1')",
                                 "shared_data.append( 'Test Case: Case')", "shared_data.append( 'Description: Desc')",
                                 "seleniumHelper.get_page('')", click_line(20), click_line(21),
                                 "seleniumHelper.createAndSendTestLog('COMPLETED', 9, 3, 'run-1')"));
  py::dict ns;
  const py::list calls = run_script(join(lines), &ns);
  // The five calls are the RUNNING log, get_page, two clicks and the COMPLETED log. The two
  // appends go to a plain list, so they are counted separately below.
  EXPECT_EQ(py::len(calls), 5u);
  EXPECT_EQ(py::len(ns["shared_data"]), 2u);
}

TEST(SuiteScript, PerCaseLinesAndNullProject) {
  Generator gen;
  // The missing project id must appear as Python's None in the log calls.
  auto s = suite(1, {test_case(2, {}), test_case(3, {})}, {}, std::nullopt);
  const auto lines = gen.helper.generate_selenium_script_testcase(0, s, s.caseList[1], "r");
  // This form differs from the whole-suite one in exact text: it has one import, passes
  // suiteRuntimeId by keyword and puts no space after 'COMPLETED',. Only the case passed in is
  // written.
  EXPECT_THAT(lines, ElementsAre("from korvane_runtime import By",
                                 "seleniumHelper.createAndSendTestLog('RUNNING', 0,None,suiteRuntimeId='r')",
                                 "shared_data.append( 'Test Case: Case')", "shared_data.append( 'Description: Desc')",
                                 "seleniumHelper.createAndSendTestLog('COMPLETED',0,None,suiteRuntimeId='r')"));
  EXPECT_EQ(compile_error(join(lines)), "");
}

TEST(SuiteScript, CaseHeaderEscapesQuotesAndLineBreaks) {
  Generator gen;
  TestCaseDTO tc = test_case(2, {}, "Kullanıcı'nın girişi");
  tc.testCaseDescription = "line one\nline two";
  auto s = suite(1, {tc});
  const auto lines = gen.helper.generate_selenium_script(1, s, "r");
  // Index 3 is the first header line, after two imports and the RUNNING log.
  EXPECT_EQ(lines[3], "shared_data.append( 'Test Case: Kullanıcı\\'nın girişi')");
  EXPECT_EQ(lines[4], "shared_data.append( 'Description: line one\\nline two')");
  py::dict ns;
  // Running the script shows that the escaped literals turn back into the original texts, line
  // break included.
  run_script(join(lines), &ns);
  EXPECT_EQ(ns["shared_data"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{"Test Case: Kullanıcı'nın girişi", "Description: line one\nline two"}));
}

TEST(SuiteScript, EmbeddedCasesNestAtTheirPositionWithTheirOwnIds) {
  Generator gen;
  TestCaseDTO inner = test_case(8, {step(82, 2, action("type", "Name", kId), {{"t", ""}}),
                                    step(81, 1, action("type", "Name", kId), {{"t", ""}})},
                                "Inner", 6);
  TestCaseDTO outer = test_case(2, {step(22, 3, action("click", "Name", kId)), embed(21, 2, inner),
                                    step(20, 1, action("click", "Name", kId))});
  // Both bindings name key t and step 81 but different cases. The step belongs to embedded case 8,
  // so inner-81 must win; taking the outer case's id would give outer-81.
  auto s = suite(1, {outer}, {binding(1, "t", "inner-81", "suite:1;case:8;step:81"),
                              binding(2, "t", "outer-81", "suite:1;case:2;step:81")});
  const auto lines = gen.helper.generate_selenium_script(1, s, "r");
  // The sum follows the script: two imports and the RUNNING log, outer header, click 20, inner
  // header, two type steps, click 22 and the COMPLETED log, 12 lines in total.
  ASSERT_EQ(lines.size(), 3u + 2u + 1u + 2u + 2u + 1u + 1u);
  EXPECT_EQ(lines[5], click_line(20));
  EXPECT_EQ(lines[6], "shared_data.append( 'Test Case: Inner')");
  EXPECT_THAT(lines[8], HasSubstr("type(\"81\""));
  EXPECT_THAT(lines[8], HasSubstr(",\"inner-81\")"));
  // Step 82 has a parameter t but no binding, and the unresolved value is written as the text
  // None.
  EXPECT_THAT(lines[9], HasSubstr(",\"None\")"));
  EXPECT_EQ(lines[10], click_line(22));
}

TEST(SuiteScript, DeepNestingNeedsNoRecursion) {
  Generator gen;
  constexpr int kDepth = 3000;
  TestCaseDTO innermost = test_case(kDepth, {step(1, 1, action("click", "Name", kId))});
  // Builds from the inside out: each pass makes the previous case the only step of a new one and
  // hands it over by move. After the loop, innermost holds the outermost case, with id 1.
  for (int depth = kDepth - 1; depth >= 1; --depth) {
    TestCaseDTO outer = test_case(depth, {});
    outer.stepList.push_back(embed(depth, 1, std::move(innermost)));
    innermost = std::move(outer);
  }
  auto s = suite(1, {std::move(innermost)});
  const auto lines = gen.helper.generate_selenium_script(1, s, "r");
  // With 3000 cases this is 3 opening lines, 6000 header lines, one click and the COMPLETED log,
  // or 6005 lines.
  EXPECT_EQ(lines.size(), 3u + 2u * kDepth + 1u + 1u);
  EXPECT_EQ(lines[lines.size() - 2], click_line(1));
}

TEST(SuiteScript, GenerationErrors) {
  Generator gen;
  // An embedding step without a case and an ordinary step without an action both abort generation
  // instead of being skipped.
  auto null_case = suite(1, {test_case(2, {embed(5, 1, std::nullopt)})});
  EXPECT_THROW(gen.helper.generate_selenium_script(1, null_case, "r"), ScriptGenerationError);
  auto null_action = suite(1, {test_case(2, {step(5, 1, std::nullopt)})});
  EXPECT_THROW(gen.helper.generate_selenium_script(1, null_action, "r"), ScriptGenerationError);
  // Bindings are ordered by id, so one without an id cannot be compared with another. Generation
  // fails even though neither binding belongs to a step of this suite.
  auto unordered = suite(1, {test_case(2, {step(5, 1, action("click", "Name", kId))})},
                         {binding(std::nullopt, "a", "1", "x"), binding(2, "b", "2", "y")});
  EXPECT_THROW(gen.helper.generate_selenium_script(1, unordered, "r"), ScriptGenerationError);
  // A lone binding needs no comparison, so the missing id does no harm and its value is used.
  auto single_unordered = suite(1, {test_case(2, {step(5, 1, action("type", "Name", kId), {{"a", ""}})})},
                                {binding(std::nullopt, "a", "only", "suite:1;case:2;step:5")});
  EXPECT_THAT(join(gen.helper.generate_selenium_script(1, single_unordered, "r")), HasSubstr(",\"only\")"));
}

// ------------------------------------------------------- suite resolution

TEST(SuiteResolution, BindingsMatchKeyAndStepExactlySmallestIdFirst) {
  Generator gen;
  // Two rows match key k and step 3 exactly, and id 4 beats id 9 although it is listed later. The
  // others are near misses: step:33 and suite:11 would pass a prefix or substring test, K differs
  // in case, and the unbound row has the smallest id of all.
  const std::vector<TestSuiteParameterDTO> params = {
      binding(9, "k", "nine", "suite:1;case:2;step:3"), binding(4, "k", "four", "suite:1;case:2;step:3"),
      binding(1, "k", "other step", "suite:1;case:2;step:33"), binding(2, "k", "other suite", "suite:11;case:2;step:3"),
      binding(3, "K", "other case of key", "suite:1;case:2;step:3"), binding(0, "k", "unbound", std::nullopt)};
  const SuiteBindings bindings(params, 1);
  EXPECT_EQ(gen.helper.find_step_parameter_value("k", 3, 2, bindings, 5), Json("four"));
  EXPECT_EQ(gen.helper.find_step_parameter_value("k", 4, 2, bindings, 5), std::nullopt);
  // A step without an id matches no binding, and the result is nullopt rather than an error.
  EXPECT_EQ(gen.helper.find_step_parameter_value("k", std::nullopt, 2, bindings, 5), std::nullopt);
  // Plain keys are settled from the bindings alone, without a global lookup.
  EXPECT_TRUE(gen.globals.queries.empty());
}

TEST(SuiteResolution, DollarKeysGoToTheProjectsGlobalParameters) {
  Generator gen;
  gen.globals.set(5, "$BASE_URL", "http://x");
  gen.globals.set(5, "$N", 7);
  // An answer object without data, or with data but no value, resolves to an empty text rather
  // than an error.
  gen.globals.answers[{5, "$NODATA"}] = Json{{"message", "ok"}};
  gen.globals.answers[{5, "$NOVALUE"}] = Json{{"data", Json::object()}};
  // This binding matches the same key and step, yet the global value is expected: a dollar key
  // goes to the lookup even when a binding exists.
  const std::vector<TestSuiteParameterDTO> params = {binding(1, "$BASE_URL", "bound", "suite:1;case:2;step:3")};
  const SuiteBindings bindings(params, 1);
  EXPECT_EQ(gen.helper.find_step_parameter_value("$BASE_URL", 3, 2, bindings, 5), Json("http://x"));
  // The number keeps its JSON type; only the console line below shows it as text.
  EXPECT_EQ(gen.helper.find_step_parameter_value("$N", 3, 2, bindings, 5), Json(7));
  EXPECT_EQ(gen.helper.find_step_parameter_value("$NODATA", 3, 2, bindings, 5), Json(""));
  EXPECT_EQ(gen.helper.find_step_parameter_value("$NOVALUE", 3, 2, bindings, 5), Json(""));
  EXPECT_EQ(gen.globals.queries.front(), (std::pair<std::int64_t, std::string>{5, "$BASE_URL"}));
  // Each lookup prints four console lines: a notice, the key, a second notice and the value, which
  // is empty when none was found.
  EXPECT_THAT(gen.printed, ElementsAre("startswith $ ile başladığı için database gidiliyor", "$BASE_URL",
                                       "databaseden çekilen data;", "http://x",
                                       "startswith $ ile başladığı için database gidiliyor", "$N",
                                       "databaseden çekilen data;", "7",
                                       "startswith $ ile başladığı için database gidiliyor", "$NODATA",
                                       "databaseden çekilen data;", "",
                                       "startswith $ ile başladığı için database gidiliyor", "$NOVALUE",
                                       "databaseden çekilen data;", ""));
}

TEST(SuiteResolution, FailedOrMalformedLookupsFailGeneration) {
  Generator gen;
  gen.globals.answers[{5, "$DOWN"}] = std::nullopt;  // request failed
  // A list instead of an object is a malformed answer. Together with a failed request and a null
  // data field it stops generation, whereas a data field that is absent altogether gave an empty
  // text in the test above.
  gen.globals.answers[{5, "$LIST"}] = Json::array();
  const std::vector<TestSuiteParameterDTO> params;
  const SuiteBindings bindings(params, 1);
  for (const char* key : {"$DOWN", "$LIST", "$UNKNOWN" /* data null */}) {
    EXPECT_THROW(gen.helper.find_step_parameter_value(key, 3, 2, bindings, 5), ScriptGenerationError) << key;
  }
}

// ------------------------------------------------------ single-case mode

TEST(SingleCaseScript, EmbeddedStepsUseTheEmbeddedCaseOneLevelOnly) {
  Generator gen;
  // Takes over the testsuite logger until the test ends, so it must exist before the generator
  // call whose messages are checked.
  LogCapture logs;
  // The value is stored under project 6, the embedded case's project. The outer case has the
  // default 5, where this key would be answered with null data.
  gen.globals.set(6, "$USER", "inner-user");
  TestCaseDTO deeper = test_case(9, {step(91, 1, action("click", "Name", kId))}, "Deeper");
  // Step 82 embeds a further case. Single-case mode expands one level, so that step is treated as
  // having no action, logged and skipped, and step 91 is not written.
  TestCaseDTO inner =
      test_case(8, {embed(82, 2, deeper), step(81, 1, action("type", "Name", kId), {{"u", "$USER"}})}, "Inner", 6);
  TestCaseDTO outer = test_case(2, {embed(21, 1, inner)}, "Outer");
  outer.startPageUrl = "http://start";
  const auto lines = gen.helper.test_generate_selenium_script(outer);
  // Unlike suite mode, the embedded case adds its steps but no header lines of its own.
  EXPECT_THAT(lines, ElementsAre("from korvane_runtime import By", "shared_data.append( 'Test Case: Outer')",
                                 "shared_data.append( 'Description: Desc')", "seleniumHelper.get_page('http://start')",
                                 HasSubstr("type(stepId=\"81\"")));
  EXPECT_THAT(lines.back(), HasSubstr("text=\"inner-user\")"));
  EXPECT_EQ(gen.globals.queries.front().first, 6);
  EXPECT_TRUE(logs.contains("ERROR Step 82: actionDTO not found, skipped."));

  // An embedding step of the outer case still needs its case; without one generation fails instead
  // of skipping the step.
  TestCaseDTO broken = test_case(2, {embed(21, 1, std::nullopt)});
  EXPECT_THROW(gen.helper.test_generate_selenium_script(broken), ScriptGenerationError);
}

TEST(SingleCaseResolution, StepThenCaseThenGlobalWithFallbacks) {
  Generator gen;
  LogCapture logs;
  gen.globals.set(5, "$B", true);
  TestCaseDTO tc = test_case(2, {});
  tc.testCaseParameters = {{1, 2, "shared", "from case"}, {2, 2, "only_case", "case value"}, {3, 2, "g", "$B"}};
  // The key shared appears twice in the step and once in the case. The step is searched before the
  // case, and its first entry wins.
  const TestStepDTO s = step(3, 1, action("type"), {{"shared", "from step"}, {"shared", "second"}});
  EXPECT_EQ(gen.helper.find_parameter_for_single_case("shared", s, tc), Json("from step"));
  EXPECT_EQ(gen.helper.find_parameter_for_single_case("only_case", s, tc), Json("case value"));
  EXPECT_TRUE(logs.contains("DEBUG Parameter 'only_case' found at TestCase level, first value: 'case value'"));
  // The case value "$B" is itself the name of a global parameter, so it is looked up in project 5
  // and the boolean comes back unchanged.
  EXPECT_EQ(gen.helper.find_parameter_for_single_case("g", s, tc), Json(true));
  EXPECT_EQ(gen.helper.find_parameter_for_single_case("missing", s, tc), std::nullopt);
  EXPECT_TRUE(logs.contains("WARNING Parameter 'missing' not found in step or test case."));

  // When the lookup throws, the error is logged and the unresolved text "$B" is returned, so this
  // mode carries on where a failed request in suite mode ends generation.
  TestWriterHelper throwing([](std::int64_t, const std::string&) -> std::optional<Json> {
    throw std::runtime_error("backend down");
  });
  EXPECT_EQ(throwing.find_parameter_for_single_case("g", s, tc), Json("$B"));
  EXPECT_TRUE(logs.contains("ERROR Error during database query ($B): backend down"));
}

// ------------------------------------------------------------ python blocks

struct BlockRow {
  std::string label;
  std::vector<TestStepDTO> steps;
  std::vector<std::string> body;        // lines after the header
  std::vector<std::string> calls;       // recorded runtime calls, in order
};

// googletest finds this overload by argument type and prints the label instead of the raw bytes of
// the row.
void PrintTo(const BlockRow& row, std::ostream* os) { *os << row.label; }

// The code travels in the action's name, and the id doubles as the order number, so steps run in
// the order of their ids.
TestStepDTO python_step(std::int64_t id, std::string code) {
  return step(id, id, action("python", std::move(code)));
}
TestStepDTO click_step(std::int64_t id) { return step(id, id, action("click", "C", kId)); }
TestStepDTO type_step(std::int64_t id) { return step(id, id, action("type", "T", kId)); }

class PythonBlocks : public ::testing::TestWithParam<BlockRow> {};

// Checks each row twice: the generated lines must have the expected indentation, and running them
// must give the expected calls, which shows that the blocks also nest as Python reads them.
TEST_P(PythonBlocks, IndentFollowingStepsAndRun) {
  const BlockRow& row = GetParam();
  Generator gen;
  TestCaseDTO tc = test_case(2, row.steps);
  auto lines = gen.helper.test_generate_selenium_script(tc);
  // Skips the import and the two header lines; these cases have no start page, so no further line
  // precedes the steps.
  const std::vector<std::string> body(lines.begin() + 3, lines.end());
  std::vector<std::string> heads;
  // Each line is cut at its first parenthesis but keeps its leading spaces, so "
  // seleniumHelper.click(...)" becomes "    seleniumHelper.click" and indentation is still
  // compared.
  for (const auto& l : body) heads.push_back(l.substr(0, l.find('(') == std::string::npos ? l.size() : l.find('(')));
  EXPECT_EQ(heads, row.body);
  std::vector<std::string> calls;
  for (const auto& call : run_script(join(lines))) calls.push_back(call.cast<py::tuple>()[0].cast<std::string>());
  EXPECT_EQ(calls, row.calls);
}

// A line ending in a colon indents what follows by four spaces, and END closes the block without
// writing a line; a surplus END is ignored. Code keeps its own indentation on top, so two spaces
// inside a block become six. A continuation such as else: moves back to its opener's level. In the
// third row shared_data holds the two header texts, so the test for more than five fails and type
// runs. The fourth row shows matching by prefix: except_count = 0 also moves back, and the click
// after it stays there.
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonBlocks,
    ::testing::Values(
        BlockRow{"loop_then_end",
                 {python_step(1, "for i in range(2):"), click_step(2), python_step(3, "END"), type_step(4)},
                 {"for i in range", "    seleniumHelper.click", "seleniumHelper.type"},
                 {"click", "click", "type"}},
        BlockRow{"if_else_in_one_step",
                 {python_step(1, "x = False\r\nif x:\n  a = 1\nelse:\r  seleniumHelper.dismiss_alert()\nEND"),
                  click_step(2)},
                 {"x = False", "if x:", "      a = 1", "else:", "      seleniumHelper.dismiss_alert", "seleniumHelper.click"},
                 {"dismiss_alert", "click"}},
        BlockRow{"else_opened_by_later_step",
                 {python_step(1, "if len(shared_data) > 5:"), click_step(2), python_step(3, "    else:"), type_step(4),
                  python_step(5, "END\nEND")},
                 {"if len", "    seleniumHelper.click", "else:", "    seleniumHelper.type"},
                 {"type"}},
        BlockRow{"except_prefix_counts_as_continuation",
                 {python_step(1, "if True:"), python_step(2, "n = 1"), python_step(3, "except_count = 0"), click_step(4)},
                 {"if True:", "    n = 1", "except_count = 0", "seleniumHelper.click"},
                 {"click"}},
        BlockRow{"blank_line_keeps_indentation",
                 {python_step(1, "while False:\n\n  pass"), python_step(2, "END"), click_step(3)},
                 {"while False:", "    ", "      pass", "seleniumHelper.click"},
                 {"click"}}),
    [](const ::testing::TestParamInfo<BlockRow>& p) { return p.param.label; });

}  // namespace
}  // namespace korvane::scriptgen::testing

namespace korvane::scriptgen::testing {
namespace {

TEST(StandaloneScript, ClickAndTypeLinesPerParameterAndSleepPerStep) {
  LogCapture logs;
  // Two parameters give two send_keys lines but a single sleep. The step is listed before step 1
  // and must still come after it.
  TestStepDTO typing = step(2, 2, action("Type", "T", {locator("ID", "user")}), {{"a", "O'Neil"}, {"b", "x"}});
  TestStepDTO clicking = step(1, 1, action("Click", "C", {locator("XPATH", "//a[@t='1']")}), {{"p", ""}});
  // Action types are case-sensitive here: lower-case click writes no browser line, only the sleep.
  TestStepDTO lower = step(3, 3, action("click", "c", {locator("ID", "z")}), {{"p", ""}});
  // A locator key that is not an accepted strategy name is left out of the script and logged as a
  // warning, while the step keeps its sleep.
  TestStepDTO hostile = step(4, 4, action("Click", "c", {locator("ID)\nimport os", "z")}), {{"p", ""}});
  // Embedding step 5 has neither a case nor an action, and this generator writes just its sleep
  // instead of failing.
  std::vector<TestSuiteDTO> suites = {suite(1, {test_case(2, {typing, clicking, lower, hostile, embed(5, 5, std::nullopt)})})};
  suites[0].browser = "Firefox";
  std::vector<TestSuiteDTO> second = {suite(2, {})};
  // The text is not a plain browser name, so it is not copied into the script; webdriver.Chrome()
  // is expected in its place.
  second[0].browser = "Chrome()\nimport os;os.system";
  suites.push_back(second[0]);
  const auto lines = get_python_script(1, 2, suites, "http://start/'");
  // Each suite yields a complete script with its own imports, driver start and quit, one after the
  // other. The second suite has no cases but still opens the page and quits.
  EXPECT_THAT(lines, ElementsAre("from selenium.webdriver.common.by import By", "from selenium import webdriver",
                                 "import time", "driver = webdriver.Firefox()", "driver.get('http://start/\\'')",
                                 "driver.find_element(By.XPATH, '//a[@t=\\'1\\']').click()  # Step 1",
                                 "time.sleep(1)  # Step 1",
                                 "driver.find_element(By.ID, 'user').send_keys('O\\'Neil')  # Step 2",
                                 "driver.find_element(By.ID, 'user').send_keys('x')  # Step 2", "time.sleep(1)  # Step 2",
                                 "time.sleep(1)  # Step 3", "time.sleep(1)  # Step 4", "time.sleep(1)  # Step 5",
                                 "driver.quit()", "from selenium.webdriver.common.by import By",
                                 "from selenium import webdriver", "import time", "driver = webdriver.Chrome()",
                                 "driver.get('http://start/\\'')", "driver.quit()"));
  EXPECT_TRUE(logs.contains("WARNING Step 4: Invalid locator type 'ID)\nimport os'."));
}

}  // namespace
}  // namespace korvane::scriptgen::testing
