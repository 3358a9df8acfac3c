// The line (or lines) each suite-mode action step writes.

#include "scriptgen/step_lines.hpp"
#include "scriptgen/script_writer.hpp"

namespace korvane::scriptgen {

namespace {

// One suite-mode step: the values every template shares, computed once.
class SuiteStep {
 public:
  // Members are initialized in declaration order, so step_ and action_ must stay declared above
  // step_id_, type_ and the texts computed from them. step.actionDTO is dereferenced here without
  // a check, because write_step_properties has already ruled out null. The object keeps
  // references, and pointers in keys_, so the step, the bindings and the output vector must
  // outlive it.
  SuiteStep(const TestWriterHelper& helper, logging::Logger& log, const model::TestStepDTO& step,
            std::vector<std::string>& lines, std::int64_t test_case_id, const SuiteBindings& bindings,
            std::int64_t project_id)
      : helper_(helper),
        log_(log),
        step_(step),
        action_(*step.actionDTO),
        lines_(lines),
        test_case_id_(test_case_id),
        bindings_(bindings),
        project_id_(project_id),
        step_id_(int_or_none(step.id)),
        type_(ascii_lower(py_strip(action_.actionType))),
        success_(escape_double(action_.successMessage)),
        error_(escape_double(action_.errorMessage)),
        keys_(choose_keys(step.testStepParameters)) {}

  // Dispatches on the trimmed, lower-cased type, so an action stored as " Click " is handled as
  // "click". Types with their own template are matched first, and what is left goes to generic(),
  // which separates element operations from unsupported types. A type is written as a method name
  // only after it has matched a known one.
  void write() {
    if (type_ == "get") return get();
    if (type_ == "javascript") return javascript();
    if (type_ == "accept_alert" || type_ == "dismiss_alert") {
      return lines_.push_back(cat("seleniumHelper.", type_, "(\"", step_id_, "\")"));
    }
    if (type_ == "select_option_by_text") return select();
    if (type_ == "commands" || type_ == "python") return code_step();
    if (type_ == "jmeter") return jmeter();
    if (type_ == "visibility_check") return visibility_check();
    if (type_ == "assertion") return assertion();
    if (type_ == "fileupload") return file_upload();
    if (type_ == "ai") return ai();
    generic();
  }

 private:
  // An empty result means that the key has no value for this step. get(), select() and
  // file_upload() then write Python's None, while jmeter() writes no line.
  std::optional<Json> resolve(const std::string& key) const {
    return helper_.find_step_parameter_value(key, step_.id, test_case_id_, bindings_, project_id_);
  }
  std::string name() const { return escape_double(action_.actionName); }
  // A step with id 7 and no action name gets Step_7 here; name() has no such fallback.
  std::string name_or_default() const {
    return action_.actionName.empty() ? cat("Step_", step_id_) : escape_double(action_.actionName);
  }
  std::string prefix(std::string_view tag) const { return cat("Step ", step_id_, " (", tag, "): "); }
  std::string locators() const { return printed_locators(action_.actionParameters); }
  // Reads the first element, so the list must not be empty. get(), select(), file_upload() and
  // generic() test for that before they call locator().
  const model::ActionParameterDTO& primary() const { return action_.actionParameters.front(); }

  // "By.«KEY»" and the quoted value of the primary locator, or None/None
  // with the invalid-locator error. `strategies_only` checks the key against
  // the `By` names; otherwise any plain identifier passes (the runtime
  // decides), but nothing else is ever written as code.
  std::pair<std::string, std::string> locator(std::string_view tag, bool strategies_only) const {
    // A key css_selector with the value .btn gives By.CSS_SELECTOR and the quoted ".btn". The key
    // goes into the script as bare code and the value as a string literal, so the key needs a
    // check where the value needs quoting.
    const std::string upper = ascii_upper(primary().key);
    const bool ok = strategies_only ? is_locator_strategy(upper) : is_plain_identifier(upper);
    if (!ok) {
      log_.error(cat(prefix(tag), "Invalid locator type '", primary().key, "'."));
      // get(), file_upload() and generic() still write their call with this pair, while select()
      // tests for it. A valid key cannot be mistaken for it, because its result begins with "By.".
      return {"None", "None"};
    }
    return {cat("By.", upper), double_quoted(primary().value)};
  }

  // Needs both a $ key and a locator; if either is missing, it logs an error and writes no line.
  // The text to remove is optional and stays None when its key or value is absent.
  void get() {
    const std::string* storage = keys_.dollar;
    if (!storage) {
      log_.error(cat(prefix("Get - Suite"), "Storage key ($ key) not found."));
      return;
    }
    std::string text_to_remove = "None";
    if (keys_.plain) {
      const auto value = resolve(*keys_.plain);
      log_.info(cat(prefix("Get - Suite"), "Text to remove resolved from key '", *keys_.plain, "': '",
                    text_form_or_none(value), "'"));
      // Quoted only when a value exists, so the text "None" stays distinct from the bare None of
      // an absent value.
      if (value) text_to_remove = double_quoted(text_form(*value));
    } else {
      log_.info(cat(prefix("Get - Suite"), "Text to remove parameter not found."));
    }
    if (action_.actionParameters.empty()) {
      log_.error(cat(prefix("Get"), "ActionParameters (locator) not found."));
      return;
    }
    const auto [by, value] = locator("Get", true);
    // The storage key is passed under its own name, $ included, and is not resolved.
    lines_.push_back(cat("seleniumHelper.get_element_text(stepId=\"", step_id_, "\", by=", by, ", value=", value,
                         ", key=", double_quoted(*storage), ", projectId=\"", std::to_string(project_id_),
                         "\", successMessage=\"", success_, "\", errorMessage=\"", error_,
                         "\", actionParams=", locators(), ", text_to_remove=", text_to_remove, ")"));
  }

  // Keeps two cases of a missing script apart: without a plain key the script is an empty string,
  // while a key that resolves to nothing leaves the value absent and gives script=None. The line
  // is written in both cases.
  void javascript() {
    std::optional<Json> value;
    if (keys_.plain) {
      value = resolve(*keys_.plain);
    } else {
      log_.warning(cat(prefix("JavaScript - Suite"), "Parameter for script execution not found (non-$ key)."));
      value = Json("");
    }
    lines_.push_back(javascript_call(step_id_, name_or_default(), success_, error_, locators(), value));
  }

  // Unlike get(), this does not drop the step when the locator or the text is missing: both lines
  // are still written, with None in the gaps.
  void select() {
    std::string by = "None", value = "None", params = "[]";
    if (action_.actionParameters.empty()) {
      log_.warning(cat(prefix("Select"), "actionParameters (locator) not found."));
    } else {
      auto [b, v] = locator("Select", true);
      // The three values change together, so an invalid primary locator leaves None, None and []
      // in place rather than a locator list beside an unusable primary.
      if (b != "None") {
        by = std::move(b);
        value = std::move(v);
        params = locators();
      }
    }
    std::string text = "None";
    if (keys_.plain) {
      if (const auto resolved = resolve(*keys_.plain)) text = json_string_literal(text_form(*resolved));
    } else {
      log_.warning(cat(prefix("Select"), "Text to select parameter not found (non-$ key)."));
    }
    const std::string name = name_or_default();
    // The comment shows the order number and the call shows the id: a step with order 3 and id 41
    // reads "# Step 3: ..." above stepId="41".
    lines_.push_back(cat("# Step ", std::to_string(step_.stepOrderNumber), ": ", name, " (Select Option)"));
    lines_.push_back(cat("seleniumHelper.select_option_by_text(stepId=\"", step_id_, "\", by=", by, ", value=", value,
                         ", step_name=\"", name, "\", successMessage=\"", success_, "\", errorMessage=\"", error_,
                         "\", actionParams=", params, ", text=", text, ")"));
  }

  // Serves both commands and python. The arguments are positional, so their order here must match
  // the runtime method's.
  void code_step() {
    std::string code;
    // Takes a key of either kind. Without a key the argument is left out altogether, while a key
    // without a value passes the quoted text None.
    if (keys_.any) code = cat(",", double_quoted(text_form_or_none(resolve(*keys_.any))));
    lines_.push_back(cat("seleniumHelper.", type_, "(\"", step_id_, "\", \"", name(), "\", ", locators(), ", \"",
                         success_, "\", \"", error_, "\"", code, ")"));
  }

  // The URL is required: a missing key, an unresolved key and an empty string each log an error
  // and write no line.
  void jmeter() {
    if (!keys_.plain) {
      log_.error(cat(prefix("JMeter - Suite"), "Parameter for JMX URL not found (non-$ key)."));
      return;
    }
    const auto value = resolve(*keys_.plain);
    // The is_string test must come first, because get_ref throws on a value of another type. The
    // emptiness check therefore applies to strings alone.
    if (!value || (value->is_string() && value->get_ref<const std::string&>().empty())) {
      log_.error(cat(prefix("JMeter - Suite"), "JMX URL could not be resolved or is empty: '", *keys_.plain, "'"));
      return;
    }
    lines_.push_back(cat("seleniumHelper.run_jmeter_test(stepId=\"", step_id_, "\", step_name=\"", name(),
                         "\", jmx_url=", double_quoted(text_form(*value)), ", successMessage=\"", success_,
                         "\", errorMessage=\"", error_, "\")"));
  }

  // The text is optional and its absence is not logged. The primary locator is not read either, so
  // an empty locator list is acceptable and prints as [].
  void visibility_check() {
    std::string text = "None";
    if (keys_.plain) {
      if (const auto value = resolve(*keys_.plain)) text = double_quoted(text_form(*value));
    }
    lines_.push_back(cat("seleniumHelper.visibility_check(stepId=\"", step_id_, "\", projectId=\"",
                         std::to_string(project_id_), "\", step_name=\"", name(), "\", actionParams=", locators(),
                         ", successMessage=\"", success_, "\", errorMessage=\"", error_, "\", text=", text, ")"));
  }

  // Passes every keyed parameter in the step's own order, $ keys included, instead of the single
  // choices in keys_. A count of 3 and a label of Total give [{'key': 'count', 'value': 3},
  // {'key': 'label', 'value': "Total"}]. With no keyed parameters the list is [] and the call is
  // still written.
  void assertion() {
    std::string resolved = "[";
    bool first = true;
    for (const auto& p : step_.testStepParameters) {
      if (p.key.empty()) {
        log_.warning(cat(prefix("Assertion"), "Unkeyed step parameter found, skipped."));
        continue;
      }
      const auto value = resolve(p.key);
      std::string formatted;
      if (!value) {
        formatted = "None";
      } else if (value->is_number() || value->is_boolean()) {
        // Numbers and booleans stay unquoted so that the runtime compares typed values: 3 must not
        // arrive as "3".
        formatted = bare_value(*value);
      } else {
        formatted = double_quoted(text_form(*value));
      }
      // A flag rather than the loop index decides on the comma, because a skipped unkeyed
      // parameter in first place would otherwise leave a leading comma.
      if (!first) resolved += ", ";
      first = false;
      resolved += cat("{'key': ", single_quoted(p.key), ", 'value': ", formatted, "}");
    }
    resolved += "]";
    lines_.push_back(cat("seleniumHelper.assertion(stepId=\"", step_id_, "\", projectId=\"",
                         std::to_string(project_id_), "\", step_name=\"", name(), "\", successMessage=\"", success_,
                         "\", errorMessage=\"", error_, "\", resolved_params=", resolved, ")"));
  }

  // The locator is required and is tested before locator() reads the first entry. A missing file
  // URL still writes the call, with file_url=None.
  void file_upload() {
    if (action_.actionParameters.empty()) {
      log_.error(cat(prefix("Action: FileUpload"), "Action requires actionParameters (locator). Step skipped."));
      return;
    }
    std::string file_url = "None";
    if (keys_.plain) {
      const auto value = resolve(*keys_.plain);
      log_.info(cat(prefix("FileUpload"), "File URL key '", *keys_.plain, "' found. Resolved URL: '",
                    text_form_or_none(value), "'"));
      if (value) file_url = double_quoted(text_form(*value));
    } else {
      log_.warning(cat(prefix("FileUpload"), "File URL parameter not found (non-$)."));
    }
    // False accepts any plain identifier as the strategy, where get() and select() insist on a
    // known By name.
    const auto [by, value] = locator("FileUpload", false);
    lines_.push_back(cat("seleniumHelper.file_upload(stepId=\"", step_id_, "\", by=", by, ", value=", value,
                         ", step_name=\"", name(), "\", successMessage=\"", success_, "\", errorMessage=\"", error_,
                         "\", actionParams=", locators(), ",file_url=", file_url, ")"));
  }

  // Hands resolve() over as a callback, so ai_call picks the key and asks for its value itself. An
  // empty result means that it has logged the error, and no line is added.
  void ai() {
    auto line = ai_call(log_, keys_, step_id_, name_or_default(), success_, error_,
                        [this](const std::string& key) { return resolve(key); });
    if (line) lines_.push_back(std::move(*line));
  }

  // click, hover, type, double_click, right_click and check: a call of the
  // runtime operation of that name.
  void generic() {
    // This test also guards the call below, where type_ is written as a method name. An unknown
    // type gets the lines that stop the run instead.
    if (!is_element_operation(type_)) {
      log_.warning(cat(prefix("Suite"), "Unsupported action type '", action_.actionType, "'."));
      for (auto& line : unsupported_type_lines(step_id_, type_)) lines_.push_back(std::move(line));
      return;
    }
    if (action_.actionParameters.empty()) return;
    std::string text;
    // Only "type" carries a text argument, placed last after the locator list; the other
    // operations end with that list.
    if (type_ == "type" && keys_.any) text = cat(",", double_quoted(text_form_or_none(resolve(*keys_.any))));
    const auto [by, value] = locator(type_, false);
    // For a click with id 7 this begins seleniumHelper.click("7", By.ID, "go", followed by the
    // name, the two messages and the locators.
    lines_.push_back(cat("seleniumHelper.", type_, "(\"", step_id_, "\", ", by, ", ", value, ", \"", name(), "\",\"",
                         success_, "\",\"", error_, "\",", locators(), text, ")"));
  }

  const TestWriterHelper& helper_;
  logging::Logger& log_;
  const model::TestStepDTO& step_;
  const model::ActionDTO& action_;
  std::vector<std::string>& lines_;
  std::int64_t test_case_id_;
  const SuiteBindings& bindings_;
  std::int64_t project_id_;
  std::string step_id_;
  std::string type_;
  std::string success_;
  std::string error_;
  KeyChoice keys_;
};

}  // namespace

void TestWriterHelper::write_step_properties(const model::TestStepDTO& step,
                                             std::vector<std::string>& selenium_script_lines, std::int64_t testCaseId,
                                             const SuiteBindings& suiteParameters, std::int64_t projectId) const {
  suiteParameters.check_order();
  // Thrown rather than logged, and before a SuiteStep exists, since its constructor dereferences
  // the action.
  if (!step.actionDTO) {
    throw ScriptGenerationError(cat("Step ", int_or_none(step.id), ": action step without an action (actionDTO is null)"));
  }
  // The temporary lives for this one statement, which keeps its references and pointers within the
  // lifetime of the arguments.
  SuiteStep(*this, log_, step, selenium_script_lines, testCaseId, suiteParameters, projectId).write();
}

}  // namespace korvane::scriptgen
