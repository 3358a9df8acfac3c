// Golden lines of every action type in both modes, and what each logs.

#include "fixtures.hpp"

namespace korvane::scriptgen::testing {
namespace {

// Pins, line by line, the Python calls the generator writes for a step, once as part of a suite
// and once for a single test case. A Row carries a step with its expected lines and log messages.
// Two parameterised tests feed each row to a fresh Generator, compare the lines exactly, look for
// the messages and compile whatever was written. Suite rows take parameter values from bindings,
// while single rows take them from the step or the case. The string here is the Python repr of the
// kXpath list, so the two must change together. It is a std::string so that the tables can join
// literals to it with +.
const std::string kAP = "[ActionParameterDTO(id=1, key='xpath', value='//button', tagName='input', actionId=7)]";
// The lower-case key matters: the rows expect it to come out as By.XPATH in the call, yet
// unchanged as 'xpath' inside actionParams.
const std::vector<ActionParameterDTO> kXpath = {locator("xpath", "//button")};

// One case for either table, filled by position, so reordering the fields would break each
// Row{...} below. A step that must be skipped has empty lines, and its reason, where one is
// checked, stands in logs. In suite mode, for example, a get without a $ key expects no lines and
// one ERROR about the storage key.
struct Row {
  // Becomes the last part of the test name, so googletest needs it unique within its table and
  // made of ASCII letters, digits and underscores. The same label may appear in both tables, as
  // click does.
  std::string label;
  // Rows are mostly built as step(id, order, action, parameters). The order shows up only in
  // templates that open with a comment line: order 4 gives "# Step 4: ...". An empty action name
  // becomes "Step_" plus the id, so id 11 gives Step_11.
  TestStepDTO step;
  // Compared whole and in order, spacing included. The templates differ in small ways, such as a
  // missing space after a comma, and those differences are part of what is pinned.
  std::vector<std::string> lines;
  // An empty list asserts nothing about logging. It does not claim that the step is silent, so a
  // new message will not fail such a row.
  std::vector<std::string> logs;  // each must appear
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Row. Without it, a failing test would show the parameter as raw bytes instead of its label.
void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

// ---------------------------------------------------------------- suite mode

class SuiteLines : public ::testing::TestWithParam<Row> {};

// Supplies the suite-level values that stand behind the step parameters. The suite rows give their
// ordinary keys an empty value, so "hello" in an expected line can only have come from here. A key
// with no binding, such as "other" or "nope", shows the unresolved case: type writes the quoted
// string "None", while javascript writes a bare None.
std::vector<TestSuiteParameterDTO> suite_bindings() {
  // Has to agree with the rest of the test: suite 1 is given to SuiteBindings, case 2 to
  // write_step_properties, and 11 is the step id used in the rows. If one of them changes alone,
  // the bound rows stop resolving.
  const std::string rel = "suite:1;case:2;step:11";
  // The last entry is a decoy. It has the same "text" key and the lowest id but belongs to step
  // 12, so a lookup that ignored the step and took the lowest id would write "first by id" where
  // the rows expect "hello". The "tr" value covers non-ASCII text, including a character beyond 16
  // bits, and "empty" is a key that is bound but has no content.
  return {binding(2, "text", "hello", rel), binding(3, "tr", "Işık 😀", rel), binding(4, "empty", "", rel),
          binding(1, "text", "first by id", "suite:1;case:2;step:12")};
}

// Runs one row through the suite writer. The generator, bindings and output vector are built anew
// for each row, so no row depends on another or on the order they run in. The checks are EXPECT
// rather than ASSERT, so a wrong line still lets the log and compile checks report.
TEST_P(SuiteLines, WritesTheTemplate) {
  const Row& row = GetParam();
  Generator gen;
  // Stored under project 5, the same number that is passed to the writer below and appears as
  // projectId="5" in the get row. The commands_global row reads this value back as the quoted "G".
  gen.globals.set(5, "$g", "G");
  // A number rather than text, so the assertion row can show that its type survives: $n is written
  // as a bare 7, next to the quoted "hello".
  gen.globals.set(5, "$n", 7);
  // Declared before the writer is called, so that it is in place when the messages are logged.
  LogCapture logs;
  // Kept in a named local declared ahead of bindings, so it is destroyed after it and stays valid
  // for as long as bindings might refer to it.
  const auto params = suite_bindings();
  const SuiteBindings bindings(params, 1);
  std::vector<std::string> lines;
  // Appends to lines, which starts empty, so what it holds afterwards is this step's output alone.
  gen.helper.write_step_properties(row.step, lines, 2, bindings, 5);
  // For a skipped step this also proves that nothing was written, not even a leading "# Step"
  // comment.
  EXPECT_EQ(lines, row.lines);
  // Checks presence only, so extra messages and their order do not matter. On failure it prints
  // the missing message followed by everything that was captured.
  for (const auto& expected : row.logs) EXPECT_TRUE(logs.contains(expected)) << expected << "\n" << join(logs.lines());
  // Skipped steps leave nothing to compile.
  if (!lines.empty()) {
    // An empty string means the joined lines compiled. Exact comparison cannot tell whether the
    // expected text is itself valid Python, so this catches a golden line that was copied with
    // broken quoting.
    EXPECT_EQ(compile_error(join(lines)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, SuiteLines,
    ::testing::Values(
        Row{"click", step(11, 1, action("click", "Name", kXpath), {{"text", ""}}),
            {"seleniumHelper.click(\"11\", By.XPATH, \"//button\", \"Name\",\"ok\",\"bad\"," + kAP + ")"}, {}},
        Row{"type_bound", step(11, 1, action("Type", "Name", kXpath), {{"text", ""}}),
            {"seleniumHelper.type(\"11\", By.XPATH, \"//button\", \"Name\",\"ok\",\"bad\"," + kAP + ",\"hello\")"}, {}},
        Row{"type_unbound", step(11, 1, action("type", "Name", kXpath), {{"other", ""}}),
            {"seleniumHelper.type(\"11\", By.XPATH, \"//button\", \"Name\",\"ok\",\"bad\"," + kAP + ",\"None\")"}, {}},
        Row{"get", step(11, 1, action(" GET ", "Name", kXpath), {{"text", ""}, {"$saved", ""}}),
            {"seleniumHelper.get_element_text(stepId=\"11\", by=By.XPATH, value=\"//button\", key=\"$saved\", "
             "projectId=\"5\", successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP +
             ", text_to_remove=\"hello\")"},
            {"INFO Step 11 (Get - Suite): Text to remove resolved from key 'text': 'hello'"}},
        Row{"get_without_storage_key", step(11, 1, action("get", "Name", kXpath), {{"text", ""}}), {},
            {"ERROR Step 11 (Get - Suite): Storage key ($ key) not found."}},
        Row{"get_without_locator", step(11, 1, action("get", "Name"), {{"$s", ""}}), {},
            {"INFO Step 11 (Get - Suite): Text to remove parameter not found.",
             "ERROR Step 11 (Get): ActionParameters (locator) not found."}},
        Row{"javascript_without_parameter", step(11, 1, action("javascript", "")),
            {"seleniumHelper.javascript(stepId=\"11\", step_name=\"Step_11\", successMessage=\"ok\", "
             "errorMessage=\"bad\", actionParams=[], script=\"\"\"\"\"\")"},
            {"WARNING Step 11 (JavaScript - Suite): Parameter for script execution not found (non-$ key)."}},
        Row{"javascript_unbound", step(11, 1, action("javascript"), {{"nope", ""}}),
            {"seleniumHelper.javascript(stepId=\"11\", step_name=\"Name\", successMessage=\"ok\", "
             "errorMessage=\"bad\", actionParams=[], script=None)"},
            {}},
        Row{"accept_alert", step(11, 1, action("accept_alert", "Name", kXpath)), {"seleniumHelper.accept_alert(\"11\")"}, {}},
        Row{"dismiss_alert", step(std::nullopt, 1, action("dismiss_alert")), {"seleniumHelper.dismiss_alert(\"None\")"}, {}},
        Row{"select_json_text", step(11, 4, action("select_option_by_text", "", kXpath), {{"tr", ""}}),
            {"# Step 4: Step_11 (Select Option)",
             "seleniumHelper.select_option_by_text(stepId=\"11\", by=By.XPATH, value=\"//button\", "
             "step_name=\"Step_11\", successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP +
             ", text=\"I\\u015f\\u0131k \\U0001f600\")"},
            {}},
        Row{"select_image_locator", step(11, 4, action("select_option_by_text", "N", {locator("image", "a.png")})),
            {"# Step 4: N (Select Option)",
             "seleniumHelper.select_option_by_text(stepId=\"11\", by=None, value=None, step_name=\"N\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=[], text=None)"},
            {"ERROR Step 11 (Select): Invalid locator type 'image'.",
             "WARNING Step 11 (Select): Text to select parameter not found (non-$ key)."}},
        Row{"commands_global", step(11, 1, action("commands"), {{"$g", ""}}),
            {"seleniumHelper.commands(\"11\", \"Name\", [], \"ok\", \"bad\",\"G\")"}, {}},
        Row{"python_without_code", step(11, 1, action("python")),
            {"seleniumHelper.python(\"11\", \"Name\", [], \"ok\", \"bad\")"}, {}},
        Row{"jmeter_empty_address", step(11, 1, action("jmeter"), {{"empty", ""}}), {},
            {"ERROR Step 11 (JMeter - Suite): JMX URL could not be resolved or is empty: 'empty'"}},
        Row{"jmeter_without_key", step(11, 1, action("jmeter"), {{"$g", ""}}), {},
            {"ERROR Step 11 (JMeter - Suite): Parameter for JMX URL not found (non-$ key)."}},
        Row{"jmeter", step(11, 1, action("jmeter"), {{"text", ""}}),
            {"seleniumHelper.run_jmeter_test(stepId=\"11\", step_name=\"Name\", jmx_url=\"hello\", "
             "successMessage=\"ok\", errorMessage=\"bad\")"},
            {}},
        Row{"visibility_check", step(11, 1, action("visibility_check", "Name", kXpath), {{"text", ""}}),
            {"seleniumHelper.visibility_check(stepId=\"11\", projectId=\"5\", step_name=\"Name\", actionParams=" +
             kAP + ", successMessage=\"ok\", errorMessage=\"bad\", text=\"hello\")"},
            {}},
        Row{"assertion", step(11, 1, action("assertion", "Name", kXpath), {{"text", ""}, {"", "x"}, {"$n", ""}}),
            {"seleniumHelper.assertion(stepId=\"11\", projectId=\"5\", step_name=\"Name\", successMessage=\"ok\", "
             "errorMessage=\"bad\", resolved_params=[{'key': 'text', 'value': \"hello\"}, {'key': '$n', 'value': 7}])"},
            {"WARNING Step 11 (Assertion): Unkeyed step parameter found, skipped."}},
        Row{"fileupload", step(11, 1, action("fileupload", "Name", kXpath), {{"text", ""}}),
            {"seleniumHelper.file_upload(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ",file_url=\"hello\")"},
            {"INFO Step 11 (FileUpload): File URL key 'text' found. Resolved URL: 'hello'"}},
        Row{"fileupload_without_locator", step(11, 1, action("fileupload"), {{"text", ""}}), {},
            {"ERROR Step 11 (Action: FileUpload): Action requires actionParameters (locator). Step skipped."}},
        Row{"ai", step(11, 1, action("ai", ""), {{"$answer", ""}, {"text", ""}}),
            {"seleniumHelper.interpret_and_execute_ai_command(stepId=\"11\", step_name=\"Step_11\", "
             "user_instruction=\"\"\"hello\"\"\", response_storage_key=\"$answer\", successMessage=\"ok\", "
             "errorMessage=\"bad\")"},
            {}},
        Row{"ai_without_storage_key", step(11, 1, action("ai"), {{"text", ""}}),
            {"seleniumHelper.interpret_and_execute_ai_command(stepId=\"11\", step_name=\"Name\", "
             "user_instruction=\"\"\"hello\"\"\", response_storage_key=\"$__ai_no_save_11\", successMessage=\"ok\", "
             "errorMessage=\"bad\")"},
            {"WARNING Step 11 (AI - Test): Response storage key ($ key) not found. Response will not be saved."}},
        Row{"ai_without_instruction", step(11, 1, action("ai"), {{"$answer", ""}}), {},
            {"ERROR Step 11 (AI - Test): Parameter for user command not found (non-$ key)."}},
        Row{"double_click", step(11, 1, action("double_click", "Name", kXpath)),
            {"seleniumHelper.double_click(\"11\", By.XPATH, \"//button\", \"Name\",\"ok\",\"bad\"," + kAP + ")"},
            {}},
        Row{"unknown_type_with_locator", step(11, 1, action("Scroll", "Name", kXpath)),
            {"# WARNING: Unsupported Action Type \"scroll\" Step: 11",
             "raise RuntimeError(\"Unsupported action type 'scroll' in step 11\")"},
            {"WARNING Step 11 (Suite): Unsupported action type 'Scroll'."}},
        Row{"unknown_type_without_locator", step(11, 1, action("scroll")),
            {"# WARNING: Unsupported Action Type \"scroll\" Step: 11",
             "raise RuntimeError(\"Unsupported action type 'scroll' in step 11\")"},
            {"WARNING Step 11 (Suite): Unsupported action type 'scroll'."}},
        Row{"element_operation_without_locator", step(11, 1, action("hover")), {}, {}},
        Row{"type_name_with_space", step(11, 1, action("double click", "Name", kXpath)),
            {"# WARNING: Unsupported Action Type \"double click\" Step: 11",
             "raise RuntimeError(\"Unsupported action type 'double click' in step 11\")"},
            {"WARNING Step 11 (Suite): Unsupported action type 'double click'."}},
        Row{"type_name_not_identifier", step(11, 1, action("x(\"1\")\nimport os;os", "Name", kXpath)),
            {"# WARNING: Unsupported Action Type \"x(\\\"1\\\")\\nimport os;os\" Step: 11",
             "raise RuntimeError(\"Unsupported action type 'x(\\\"1\\\")\\nimport os;os' in step 11\")"},
            {"WARNING Step 11 (Suite): Unsupported action type 'x(\"1\")\nimport os;os'."}},
        Row{"locator_key_not_identifier", step(11, 1, action("click", "Name", {locator("ID,os.system('x')", "v")})),
            {"seleniumHelper.click(\"11\", None, None, \"Name\",\"ok\",\"bad\",[ActionParameterDTO(id=1, "
             "key=\"ID,os.system('x')\", value='v', tagName='input', actionId=7)])"},
            {"ERROR Step 11 (click): Invalid locator type 'ID,os.system('x')'."}},
        Row{"fileupload_image_locator", step(11, 1, action("fileupload", "Name", {locator("image", "a.png")})),
            {"seleniumHelper.file_upload(stepId=\"11\", by=By.IMAGE, value=\"a.png\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=[ActionParameterDTO(id=1, key='image', "
             "value='a.png', tagName='input', actionId=7)],file_url=None)"},
            {"WARNING Step 11 (FileUpload): File URL parameter not found (non-$)."}}),
    [](const ::testing::TestParamInfo<Row>& p) { return p.param.label; });

// ---------------------------------------------------------- single-case mode

class SingleLines : public ::testing::TestWithParam<Row> {};

// The counterpart of the suite test for a step written on its own. There are no bindings here: the
// writer receives the whole test case, and the rows put real values into their step parameters.
// The expected calls use keyword arguments throughout, where several suite templates pass them by
// position.
TEST_P(SingleLines, WritesTheTemplate) {
  const Row& row = GetParam();
  Generator gen;
  // Reached through a parameter's value instead of its key: the row {"n", "$num"} resolves to a
  // bare 42. A name that is not stored, such as $USER, is written as the quoted name itself, with
  // a warning.
  gen.globals.set(5, "$num", 42);
  LogCapture logs;
  // The name is visible in the output: the warning for an unsupported type reads "Step 11
  // (Giriş)", so changing it here breaks the jmeter_unsupported row.
  TestCaseDTO tc = test_case(2, {}, "Giriş");
  // Shares its key with step parameters in several rows so that precedence shows. In
  // type_step_value_wins the step says "hello" and the case says "case value", and "hello" must be
  // written.
  tc.testCaseParameters.push_back({1, 2, "text", "case value"});
  // Makes the key exist at case level with no content. In get_empty_text_to_remove both the step
  // and the case hold an empty string, and the call gets text_to_remove=None, not "".
  tc.testCaseParameters.push_back({2, 2, "empty", ""});
  // Fresh for each row, so nothing kept in it can carry over from one step to the next.
  BlockContext ctx;
  std::vector<std::string> lines;
  gen.helper.test_write_step_properties(row.step, lines, tc, ctx);
  // An exact match, so the no_action row also shows that a step without an action writes nothing
  // at all.
  EXPECT_EQ(lines, row.lines);
  for (const auto& expected : row.logs) EXPECT_TRUE(logs.contains(expected)) << expected << "\n" << join(logs.lines());
  // Empty output is a valid result here, as in get_without_storage_key, and is left out of the
  // compile check.
  if (!lines.empty()) {
    EXPECT_EQ(compile_error(join(lines)), "");
  }
}

// Covers what differs from suite mode. jmeter is unsupported here, and select_option_by_text keeps
// "Işık" as it is instead of escaping it. With several $ keys, get stores under the last: $a then
// $b gives key="$b". Script and instruction text goes into triple quotes with each backslash
// doubled and each quote escaped, so two backslashes come out as four. Without that, the closing
// quote of Click "Save" would run into the delimiter and end the string early. An image locator on
// click gives by=None and value=None but still appears in actionParams.
INSTANTIATE_TEST_SUITE_P(
    Types, SingleLines,
    ::testing::Values(
        Row{"click", step(11, 1, action("click", "Name", kXpath)),
            {"seleniumHelper.click(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ")"},
            {}},
        Row{"type_step_value_wins", step(11, 1, action("type", "Name", kXpath), {{"text", "hello"}}),
            {"seleniumHelper.type(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ", text=\"hello\")"},
            {"DEBUG Parameter 'text' found at Step level, first value: 'hello'"}},
        Row{"type_skips_dollar_keys", step(11, 1, action("type", "Name", kXpath), {{"$store", "x"}, {"text", "ignored"}}),
            {"seleniumHelper.type(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ", text=\"ignored\")"},
            {}},
        Row{"type_global_number_bare", step(11, 1, action("type", "Name", kXpath), {{"n", "$num"}}),
            {"seleniumHelper.type(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ", text=42)"},
            {"INFO 'n' value is '$num' variable, database query will be performed...",
             "INFO Value found for '$num' in database: '42'"}},
        Row{"type_unknown_global_keeps_name", step(11, 1, action("type", "Name", kXpath), {{"u", "$USER"}}),
            {"seleniumHelper.type(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ", text=\"$USER\")"},
            {"WARNING Value not found for '$USER' in database or format is incorrect. Variable name '$USER' will be "
             "used."}},
        Row{"select", step(11, 1, action("select_option_by_text", "", kXpath), {{"text", "Işık"}}),
            {"seleniumHelper.select_option_by_text(stepId=\"11\", step_name=\"Step_11\", actionParams=" + kAP +
             ", by=By.XPATH, value=\"//button\", successMessage=\"ok\", errorMessage=\"bad\", text=\"Işık\")"},
            {}},
        Row{"visibility_check", step(11, 1, action("visibility_check", "Name", kXpath)),
            {"seleniumHelper.visibility_check(stepId=\"11\",projectId=\"1\",step_name=\"Name\",actionParams=" + kAP +
             ",successMessage=\"ok\", errorMessage=\"bad\", text=None)"},
            {}},
        Row{"commands", step(11, 1, action("commands", "print('x')"), {{"code", "print(1)"}}),
            {"seleniumHelper.commands(stepId=\"11\", actionName=\"print('x')\", successMessage=\"ok\", "
             "errorMessage=\"bad\", text=\"print(1)\")"},
            {}},
        Row{"javascript", step(11, 3, action("javascript", "JS"), {{"s", "return \"a\\\\b\";"}}),
            {"# Step 3: JS (JavaScript)",
             "seleniumHelper.javascript(stepId=\"11\", step_name=\"JS\", successMessage=\"ok\", errorMessage=\"bad\", "
             "actionParams=[], script=\"\"\"return \\\"a\\\\\\\\b\\\";\"\"\")"},
            {}},
        Row{"javascript_without_key", step(11, 3, action("javascript", "JS")),
            {"# Step 3: JS (JavaScript)",
             "seleniumHelper.javascript(stepId=\"11\", step_name=\"JS\", successMessage=\"ok\", errorMessage=\"bad\", "
             "actionParams=[], script=\"\"\"\"\"\")"},
            {"WARNING Step 11 (JavaScript - Test): Parameter for script execution not found (non-$ key)."}},
        Row{"fileupload", step(11, 2, action("fileupload", "Up", kXpath), {{"f", "http://x/a.txt"}}),
            {"# Step 2: Up (FileUpload)",
             "seleniumHelper.file_upload(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Up\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ", file_url=\"http://x/a.txt\")"},
            {}},
        Row{"accept_alert", step(11, 2, action("accept_alert", "A")),
            {"# Step 2: A (Accept Alert)",
             "seleniumHelper.accept_alert(stepId=\"11\", successMessage=\"ok\", errorMessage=\"bad\", actionParams=[])"},
            {}},
        Row{"dismiss_alert", step(11, 2, action("dismiss_alert", "D")),
            {"# Step 2: D (Dismiss Alert)",
             "seleniumHelper.dismiss_alert(stepId=\"11\", successMessage=\"ok\", errorMessage=\"bad\", actionParams=[])"},
            {}},
        Row{"ai", step(11, 1, action("ai", "AI"), {{"$out", "x"}, {"ask", "Click \"Save\""}}),
            {"seleniumHelper.interpret_and_execute_ai_command(stepId=\"11\", step_name=\"AI\", "
             "user_instruction=\"\"\"Click \\\"Save\\\"\"\"\", response_storage_key=\"$out\", successMessage=\"ok\", "
             "errorMessage=\"bad\")"},
            {}},
        Row{"get_last_keys", step(11, 5, action("get", "G", kXpath), {{"$a", ""}, {"$b", ""}, {"x", "pre"}}),
            {"# Step 5: G (Get Text)",
             "seleniumHelper.get_element_text(stepId=\"11\", by=By.XPATH, value=\"//button\", key=\"$b\", "
             "projectId=\"5\", actionParams=" + kAP + ", successMessage=\"ok\", errorMessage=\"bad\", "
             "text_to_remove=\"pre\")"},
            {}},
        Row{"get_empty_text_to_remove", step(11, 5, action("get", "G", kXpath), {{"$a", ""}, {"empty", ""}}),
            {"# Step 5: G (Get Text)",
             "seleniumHelper.get_element_text(stepId=\"11\", by=By.XPATH, value=\"//button\", key=\"$a\", "
             "projectId=\"5\", actionParams=" + kAP + ", successMessage=\"ok\", errorMessage=\"bad\", "
             "text_to_remove=None)"},
            {}},
        Row{"get_without_storage_key", step(11, 5, action("get", "G", kXpath), {{"x", "pre"}}), {},
            {"ERROR Step 11 (Get): Storage key ($ key) not found."}},
        Row{"assertion", step(11, 6, action("assertion", "As", kXpath), {{"text", "5"}}),
            {"# Step 6: As (Assertion)",
             "seleniumHelper.assertion(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"As\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ", text=\"5\")"},
            {}},
        Row{"jmeter_unsupported", step(11, 1, action("JMeter ", "J")),
            {"# WARNING: Unsupported Action Type \"jmeter\" Step: 11",
             "raise RuntimeError(\"Unsupported action type 'jmeter' in step 11\")"},
            {"WARNING Step 11 (Giriş): Unsupported action type 'jmeter' in test mode.",
             "WARNING Step 11 (JMeter ): actionParameters (locator) not found."}},
        Row{"unsupported_type_with_line_break", step(11, 1, action("a\"\nb", "J")),
            {"# WARNING: Unsupported Action Type \"a\\\"\\nb\" Step: 11",
             "raise RuntimeError(\"Unsupported action type 'a\\\"\\nb' in step 11\")"}, {}},
        // The element operations a suite writes are written alone too.
        Row{"hover", step(11, 1, action("hover", "Name", kXpath)),
            {"seleniumHelper.hover(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ")"},
            {}},
        Row{"right_click", step(11, 1, action("Right_Click ", "Name", kXpath)),
            {"seleniumHelper.right_click(stepId=\"11\", by=By.XPATH, value=\"//button\", step_name=\"Name\", "
             "successMessage=\"ok\", errorMessage=\"bad\", actionParams=" + kAP + ")"},
            {}},
        Row{"image_locator", step(11, 1, action("click", "Name", {locator("image", "a.png")})),
            {"seleniumHelper.click(stepId=\"11\", by=None, value=None, step_name=\"Name\", successMessage=\"ok\", "
             "errorMessage=\"bad\", actionParams=[ActionParameterDTO(id=1, key='image', value='a.png', "
             "tagName='input', actionId=7)])"},
            {"ERROR Step 11: Invalid locator type 'image'."}},
        Row{"no_action", step(11, 1, std::nullopt), {}, {"ERROR Step 11: actionDTO not found, skipped."}}),
    [](const ::testing::TestParamInfo<Row>& p) { return p.param.label; });

}  // namespace
}  // namespace korvane::scriptgen::testing
