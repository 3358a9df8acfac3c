// The lines each step of a single-case script writes, and the single-case
// parameter resolution.

#include "scriptgen/step_lines.hpp"
#include "scriptgen/script_writer.hpp"

#include <array>

namespace korvane::scriptgen {
namespace {

// Action types that need no locator, so a missing one is not worth a warning.
bool locator_optional(std::string_view type) {
  // The comparison is exact, so the type has to arrive trimmed and in lower case, as type_ does: "
  // Accept_Alert " becomes accept_alert and causes no warning.
  static constexpr std::array<std::string_view, 6> kTypes = {"ai",       "commands",    "javascript",
                                                             "get_page_source", "accept_alert", "dismiss_alert"};
  for (const auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// Expects a line without leading whitespace. "except" stands without a colon or blank because both
// `except:` and `except ValueError:` have to match.
bool is_continuation_header(std::string_view stripped) {
  return stripped.starts_with("else:") || stripped.starts_with("elif ") || stripped.starts_with("except") ||
         stripped.starts_with("finally:");
}

// CRLF pairs and lone CRs become LF, so that the only line breaks the
// interpreter sees are the ones the block logic has handled.
std::string normalise_line_breaks(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    // A CR writes one LF, and an LF right after it is skipped, so "a\r\nb\rc" becomes "a\nb\nc"
    // and a CRLF adds no blank line. The bounds test covers a CR that is the last character.
    if (code[i] == '\r') {
      out += '\n';
      if (i + 1 < code.size() && code[i + 1] == '\n') ++i;
    } else {
      out += code[i];
    }
  }
  return out;
}

// Writes the lines of one step. The constructor prepares the pieces that several action types
// share, already quoted or escaped as Python source; write() then picks the call for type_ and
// appends it to lines_. The step, case, lines and block context are held by reference, and keys_
// points into the step's parameters, so they must outlive this object. step.actionDTO must be set,
// because action_ dereferences it unchecked.
class SingleStep {
 public:
  SingleStep(const TestWriterHelper& helper, logging::Logger& log, const model::TestStepDTO& step,
             std::vector<std::string>& lines, const model::TestCaseDTO& test_case, BlockContext& ctx)
      : helper_(helper),
        log_(log),
        step_(step),
        action_(*step.actionDTO),
        lines_(lines),
        case_(test_case),
        ctx_(ctx),
        step_id_(int_or_none(step.id)),
        name_(action_.actionName.empty() ? cat("Step_", step_id_) : escape_double(action_.actionName)),
        success_(escape_double(action_.successMessage)),
        error_(escape_double(action_.errorMessage)),
        type_(ascii_lower(py_strip(action_.actionType))),
        keys_(choose_keys(step.testStepParameters)) {
    // The first action parameter decides by and value, while the whole list goes into
    // actionParams. Its key is matched in upper case, so "xpath" gives by=By.XPATH. With an
    // unknown key both stay None, but params_ is still filled and the step is still written.
    if (!action_.actionParameters.empty()) {
      const auto& primary = action_.actionParameters.front();
      const std::string upper = ascii_upper(primary.key);
      if (is_locator_strategy(upper)) {
        by_ = cat("By.", upper);
        value_ = double_quoted(primary.value);
      } else {
        log_.error(cat("Step ", step_id_, ": Invalid locator type '", primary.key, "'."));
      }
      params_ = printed_locators(action_.actionParameters);
    } else if (!locator_optional(type_)) {
      log_.warning(cat("Step ", step_id_, " (", action_.actionType, "): actionParameters (locator) not found."));
    }
    // The result feeds text_ and python(). A string becomes a quoted literal and other JSON is
    // written unquoted; text_ stays None when there is no plain key or no value for it.
    if (keys_.plain) {
      plain_value_ = resolve(*keys_.plain);
      if (plain_value_) {
        text_ = plain_value_->is_string() ? double_quoted(plain_value_->get_ref<const std::string&>())
                                          : bare_value(*plain_value_);
      }
    }
  }

  // Calls sent through indented() take the indentation of an open block; those sent through
  // plain() start at column zero whatever the block level is.
  void write() {
    // The element operations a suite writes too, so that a case does the
    // same alone as in a suite.
    if (type_ == "click" || type_ == "hover" || type_ == "double_click" || type_ == "right_click" ||
        type_ == "check") {
      return indented(cat("seleniumHelper.", type_, "(stepId=\"", step_id_, "\", by=", by_, ", value=", value_,
                          ", step_name=\"", name_, "\", successMessage=\"", success_, "\", errorMessage=\"", error_,
                          "\", actionParams=", params_, ")"));
    }
    if (type_ == "type") {
      return indented(cat("seleniumHelper.type(stepId=\"", step_id_, "\", by=", by_, ", value=", value_,
                          ", step_name=\"", name_, "\", successMessage=\"", success_, "\", errorMessage=\"", error_,
                          "\", actionParams=", params_, ", text=", text_, ")"));
    }
    if (type_ == "select_option_by_text") {
      return plain(cat("seleniumHelper.select_option_by_text(stepId=\"", step_id_, "\", step_name=\"", name_,
                       "\", actionParams=", params_, ", by=", by_, ", value=", value_, ", successMessage=\"", success_,
                       "\", errorMessage=\"", error_, "\", text=", text_, ")"));
    }
    if (type_ == "visibility_check") {
      return plain(cat("seleniumHelper.visibility_check(stepId=\"", step_id_, "\",projectId=\"1\",step_name=\"", name_,
                       "\",actionParams=", params_, ",successMessage=\"", success_, "\", errorMessage=\"", error_,
                       "\", text=", text_, ")"));
    }
    // actionName comes from the action and not from name_, so a step without a name sends an empty
    // string here instead of the Step_ fallback.
    if (type_ == "commands") {
      return plain(cat("seleniumHelper.commands(stepId=\"", step_id_, "\", actionName=\"",
                       escape_double(action_.actionName), "\", successMessage=\"", success_, "\", errorMessage=\"",
                       error_, "\", text=", text_, ")"));
    }
    if (type_ == "python") return python();
    if (type_ == "javascript") return javascript();
    if (type_ == "fileupload") {
      comment("FileUpload");
      return plain(cat("seleniumHelper.file_upload(stepId=\"", step_id_, "\", by=", by_, ", value=", value_,
                       ", step_name=\"", name_, "\", successMessage=\"", success_, "\", errorMessage=\"", error_,
                       "\", actionParams=", params_, ", file_url=", text_, ")"));
    }
    if (type_ == "accept_alert" || type_ == "dismiss_alert") {
      comment(type_ == "accept_alert" ? "Accept Alert" : "Dismiss Alert");
      return plain(cat("seleniumHelper.", type_, "(stepId=\"", step_id_, "\", successMessage=\"", success_,
                       "\", errorMessage=\"", error_, "\", actionParams=", params_, ")"));
    }
    if (type_ == "ai") return ai();
    if (type_ == "get") return get();
    if (type_ == "assertion") {
      comment("Assertion");
      return plain(cat("seleniumHelper.assertion(stepId=\"", step_id_, "\", by=", by_, ", value=", value_,
                       ", step_name=\"", name_, "\", successMessage=\"", success_, "\", errorMessage=\"", error_,
                       "\", actionParams=", params_, ", text=", text_, ")"));
    }
    log_.warning(cat("Step ", step_id_, " (", case_.testCaseName, "): Unsupported action type '", type_,
                     "' in test mode."));
    // The comment stays flush left; the stopping line follows any open block.
    auto stop = unsupported_type_lines(step_id_, type_);
    plain(std::move(stop[0]));
    indented(stop[1]);
  }

 private:
  std::optional<Json> resolve(const std::string& key) const {
    return helper_.find_parameter_for_single_case(key, step_, case_);
  }
  void indented(const std::string& line) { TestWriterHelper::append_line(lines_, ctx_, line); }
  void plain(std::string line) { lines_.push_back(std::move(line)); }
  void comment(std::string_view kind) {
    plain(cat("# Step ", std::to_string(step_.stepOrderNumber), ": ", name_, " (", kind, ")"));
  }

  // User code goes into the script as code: running it is the step's job.
  // A last line ending in ':' opens a block for the following steps; a line
  // END closes one.
  void python() {
    // With a plain key the code is its resolved value; if nothing was resolved, the code is empty
    // and python_line gets one empty piece. Without a plain key the action name itself is the
    // code, unescaped.
    std::string code;
    if (keys_.plain) {
      code = plain_value_ ? text_form(*plain_value_) : std::string();
    } else {
      code = action_.actionName;
    }
    // Must come before the split, which looks for LF alone. A CR left inside a piece would start a
    // new Python line that had no block indentation and no check for END or a colon.
    code = normalise_line_breaks(code);
    std::size_t start = 0;
    while (true) {
      // The piece after the last LF is handled too, even when it is empty: "a\n" gives "a" and "".
      // The exit test follows python_line so that code without any LF still gets its one line
      // written.
      const std::size_t end = code.find('\n', start);
      python_line(std::string_view(code).substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  // Trailing whitespace goes first so that "END " and "if x: " are recognised. Leading whitespace
  // still counts for END, so an indented END is written as ordinary code. The level is kept in the
  // caller's ctx_, which is how a block outlasts the step that opened it.
  void python_line(std::string_view piece) {
    piece = py_rstrip(piece);
    if (piece.empty()) return indented("");
    if (piece == "END") {
      // A surplus END at level 0 is ignored, which keeps the level from going negative.
      if (ctx_.indent_level > 0) --ctx_.indent_level;
      return;
    }
    const std::string_view stripped = py_lstrip(piece);
    // A continuation header belongs at the level of its opener, so the level drops first and the
    // line loses its own indentation. After `if a:` at level 0 the level is 1; `else:` takes it
    // back to 0, is written there, and its colon raises it to 1 again.
    if (is_continuation_header(stripped)) {
      if (ctx_.indent_level > 0) --ctx_.indent_level;
      indented(std::string(stripped));
    } else {
      // Leading whitespace is kept here, so indentation typed inside the step adds to that of the
      // open block.
      indented(std::string(piece));
    }
    // Comes after the write, so the header stays at the outer level and the next line goes one
    // deeper. `else: pass` does not end in a colon, so it closes a block without opening another.
    if (stripped.ends_with(':')) ++ctx_.indent_level;
  }

  void javascript() {
    // Without a plain key the script argument is empty text; with a plain key that resolves to
    // nothing, javascript_call writes script=None.
    std::optional<Json> value;
    if (keys_.plain) {
      value = resolve(*keys_.plain);
    } else {
      log_.warning(cat("Step ", step_id_, " (JavaScript - Test): Parameter for script execution not found (non-$ key)."));
      value = Json("");
    }
    comment("JavaScript");
    plain(javascript_call(step_id_, name_, success_, error_, params_, value));
  }

  void ai() {
    auto line = ai_call(log_, keys_, step_id_, name_, success_, error_,
                        [this](const std::string& key) { return resolve(key); });
    // An empty result means that ai_call found no plain key and has logged it; the step then adds
    // no line.
    if (line) plain(std::move(*line));
  }

  void get() {
    // The last key of each kind counts here: with "$a" and "$b" the call gets key="$b". This
    // choice can differ from keys_, so the value is resolved again below and not taken from
    // plain_value_.
    const KeyChoice last = choose_keys(step_.testStepParameters, Pick::last);
    if (!last.dollar) {
      log_.error(cat("Step ", step_id_, " (Get): Storage key ($ key) not found."));
      return;
    }
    std::string text_to_remove = "None";
    if (last.plain) {
      const auto value = resolve(*last.plain);
      // A missing or empty value leaves the bare word None. Anything else is quoted as text, even
      // a JSON number, which text_ would carry unquoted.
      if (value && !text_form(*value).empty()) text_to_remove = double_quoted(text_form(*value));
    }
    comment("Get Text");
    plain(cat("seleniumHelper.get_element_text(stepId=\"", step_id_, "\", by=", by_, ", value=", value_,
              ", key=", double_quoted(*last.dollar), ", projectId=\"", std::to_string(case_.projectId),
              "\", actionParams=", params_, ", successMessage=\"", success_, "\", errorMessage=\"", error_,
              "\", text_to_remove=", text_to_remove, ")"));
  }

  const TestWriterHelper& helper_;
  logging::Logger& log_;
  const model::TestStepDTO& step_;
  const model::ActionDTO& action_;
  std::vector<std::string>& lines_;
  const model::TestCaseDTO& case_;
  BlockContext& ctx_;
  // Members are initialised in declaration order: action_ has to stand above the strings built
  // from it, and step_id_ above name_, whose fallback uses it. An id of 7 with an empty action
  // name gives Step_7.
  std::string step_id_;
  std::string name_;
  std::string success_;
  std::string error_;
  std::string type_;
  KeyChoice keys_;
  // These defaults are Python source and reach the script unchanged when the constructor finds no
  // locator, as by=None, value=None and actionParams=[].
  std::string by_ = "None";
  std::string value_ = "None";
  std::string params_ = "[]";
  std::optional<Json> plain_value_;
  std::string text_ = "None";
};

}  // namespace

void TestWriterHelper::test_write_step_properties(const model::TestStepDTO& step,
                                                  std::vector<std::string>& selenium_script_lines,
                                                  const model::TestCaseDTO& testCase, BlockContext& ctx) const {
  // SingleStep dereferences actionDTO while it is being constructed, so this test has to come
  // first. A skipped step adds no line and leaves the block level as it was.
  if (!step.actionDTO) {
    log_.error(cat("Step ", int_or_none(step.id), ": actionDTO not found, skipped."));
    return;
  }
  SingleStep(*this, log_, step, selenium_script_lines, testCase, ctx).write();
}

// The first exact key match wins, and the step is searched before the case, so a step parameter
// hides a case parameter with the same key. nullopt means that the key is in neither or that the
// global value is null; a failed lookup gives the "$" name as text instead.
std::optional<Json> TestWriterHelper::find_parameter_for_single_case(std::string_view key_to_find,
                                                                     const model::TestStepDTO& step,
                                                                     const model::TestCaseDTO& test_case) const {
  const auto value_in = [&](const auto& parameters) -> const std::string* {
    for (const auto& p : parameters)
      if (p.key == key_to_find) return &p.value;
    return nullptr;
  };
  std::string_view level = "Step";
  const std::string* found = value_in(step.testStepParameters);
  // Testing the pointer and not the text makes an empty value count as found, so it also hides the
  // case's value.
  if (!found) {
    level = "TestCase";
    found = value_in(test_case.testCaseParameters);
  }
  if (!found) {
    log_.warning(cat("Parameter '", key_to_find, "' not found in step or test case."));
    return std::nullopt;
  }
  const std::string& value = *found;
  log_.debug(cat("Parameter '", key_to_find, "' found at ", level, " level, first value: '", value, "'"));
  // A value without a leading $ is final and stays a string: "42" is returned as JSON text and so
  // ends up quoted in the script.
  if (!starts_with_dollar(value)) return Json(value);

  log_.info(cat("'", key_to_find, "' value is '", value, "' variable, database query will be performed..."));
  try {
    // Thrown inside the try so that an absent lookup ends like a failing one: the error is logged
    // and the name, such as "$user", is returned as the value.
    if (!lookup_) throw std::runtime_error("no global-parameter lookup is configured");
    const std::optional<Json> response = lookup_(test_case.projectId, value);
    if (response && response->is_object()) {
      const auto data = response->find("data");
      // The expected answer has the form {"data": {"value": ...}}. Any other shape falls through
      // to the warning at the end, which also returns the variable name.
      if (data != response->end() && data->is_object() && !data->empty()) {
        if (const auto v = data->find("value"); v != data->end()) {
          log_.info(cat("Value found for '", value, "' in database: '", text_form(*v), "'"));
          // A stored null gives nullopt, so the script shows None, whereas a missing value gives
          // the variable name. Other values keep their JSON type and are not looked up again, even
          // if they start with $.
          if (v->is_null()) return std::nullopt;
          return *v;
        }
      }
    }
  } catch (const std::exception& e) {
    log_.error(cat("Error during database query (", value, "): ", e.what()));
    return Json(value);
  }
  log_.warning(cat("Value not found for '", value, "' in database or format is incorrect. Variable name '", value,
                   "' will be used."));
  return Json(value);
}

}  // namespace korvane::scriptgen
