// Randomly built suites and cases whose every text is hostile (both quote
// kinds, backslashes, line breaks, NUL, runs of three double quotes,
// non-ASCII letters, emoji): each generated script must compile, and every
// text a runtime call receives must be exactly one of the source texts.

#include "fixtures.hpp"

#include <random>
#include <set>

namespace korvane::scriptgen::testing {
namespace {

// Pieces are joined without separators, so they also meet in new ways: a lone backslash can land
// before a quote, and two double quotes plus one more form a run of three.
const std::vector<std::string> kPieces = {
    "'", "\"", "\"\"\"", "\\", "\\n", "\n", "\r", "\r\n", std::string(1, '\0'), "ı", "İ", "ş", "ğ", "😀", "é", "\t",
    "#", "{x}", "$", " ", "a", "Z", "END", "else:", "\f", "\xe2\x80\xa8", "\xc2\x85", ")", "(", ",", "\\'", "\"\"",
};

class Hostile {
 public:
  // A fixed seed lets a failing run be repeated with the same build; distributions may give other
  // numbers under another standard library.
  explicit Hostile(unsigned seed) : rng_(seed) {}

  // Both bounds of pick are inclusive, so zero pieces, and with it the empty text, is a regular
  // outcome.
  std::string text(int max_pieces = 6) {
    std::string out;
    const int n = pick(0, max_pieces);
    for (int i = 0; i < n; ++i) out += kPieces[static_cast<std::size_t>(pick(0, static_cast<int>(kPieces.size()) - 1))];
    return out;
  }
  std::string non_empty() {
    std::string t = text();
    return t.empty() ? "x" : t;
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    // The list must not be empty, as pick(0, -1) would be an invalid range.
    return items[static_cast<std::size_t>(pick(0, static_cast<int>(items.size()) - 1))];
  }

 private:
  std::mt19937 rng_;
};

const std::vector<std::string> kLocatorKeys = {"id", "XPATH", "Css_Selector", "name", "link_text", "image",
                                               "tag name", "By.ID)", "x\ny"};

// Every text that may legitimately reach a runtime call.
struct Known {
  std::set<std::string> texts = {"None", "run-key", "suite-run", "RUNNING", "COMPLETED", "5", "1",
                                 "id", "xpath", "link text", "partial link text", "name", "tag name",
                                 "class name", "css selector", "unknown-strategy"};
  void add(const std::string& t) { texts.insert(t); }
};

// Builds an action and registers its texts as it goes, so a text missing from known shows up later
// as a failure in check_script.
ActionDTO random_action(Hostile& h, Known& known, const std::vector<std::string>& types) {
  std::vector<ActionParameterDTO> locators;
  const int n = h.pick(0, 2);
  for (int i = 0; i < n; ++i) {
    ActionParameterDTO p{h.chance(20) ? std::nullopt : std::optional<std::int64_t>(i), h.one_of(kLocatorKeys),
                         h.text(), h.text(), 7};
    if (h.chance(10)) p.key = h.non_empty();
    // Registration has to follow the possible key replacement above and precede the move below,
    // which leaves the strings of p unspecified.
    known.add(p.key);
    known.add(p.value);
    known.add(p.tagName);
    locators.push_back(std::move(p));
  }
  std::string type = h.one_of(types);
  if (h.chance(5)) type = h.non_empty();  // unsupported, possibly not an identifier
  ActionDTO a = action(type, h.chance(15) ? "" : h.text(), std::move(locators), h.text(), h.text());
  // The random texts were passed as temporaries, so they are read back from the finished action.
  known.add(a.actionName);
  known.add(a.successMessage);
  known.add(a.errorMessage);
  return a;
}

void add_step_params(Hostile& h, Known& known, TestStepDTO& s, bool dollar_values) {
  const int n = h.pick(0, 3);
  for (int i = 0; i < n; ++i) {
    std::string key = h.chance(35) ? "$" + h.text(3) : "k" + h.text(3);
    // Even with dollar_values off, a value can start with a dollar sign by chance, since that sign
    // is one of the pieces.
    std::string value = dollar_values && h.chance(30) ? "$" + h.text(3) : h.text();
    known.add(key);
    known.add(value);
    // echo_globals answers with G: before the name it was asked for, so a looked-up "$a" may reach
    // a call as "G:$a". Both the key and the value are registered that way, because either can be
    // the name that is looked up.
    known.add("G:" + value);
    known.add("G:" + key);
    s.testStepParameters.push_back({std::nullopt, s.id.value_or(0), key, value});
  }
}

// Answers every global parameter with "G:" followed by its name.
GlobalParamLookup echo_globals() {
  // The project id is ignored, so this test cannot notice a lookup made for the wrong project.
  return [](std::int64_t, const std::string& key) -> std::optional<Json> {
    return Json{{"data", {{"value", "G:" + key}}}};
  };
}

// Every str reachable from the recorded calls: arguments, list elements,
// dict values, record attribute values.
std::vector<std::string> strings_in(const py::handle& obj) {
  // Recurses through containers and collects strings in order. Numbers and None match no branch
  // and add nothing.
  std::vector<std::string> out;
  if (py::isinstance<py::str>(obj)) {
    out.push_back(obj.cast<std::string>());
  } else if (py::isinstance<py::tuple>(obj) || py::isinstance<py::list>(obj)) {
    for (const auto item : obj) {
      auto inner = strings_in(item);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (py::isinstance<py::dict>(obj)) {
    for (const auto item : obj.cast<py::dict>()) {
      auto inner = strings_in(item.second);  // keys are fixed names ('key', 'value')
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (py::hasattr(obj, "__dict__")) {
    auto inner = strings_in(obj.attr("__dict__"));
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

// Compiles, runs and then compares every recorded text with the known set. A failed ASSERT_EQ or
// FAIL returns from this helper only, so the caller's loop goes on to the next script.
void check_script(const std::vector<std::string>& lines, const Known& known, py::dict& ns, const std::string& label) {
  const std::string script = join(lines);
  const std::string error = compile_error(script);
  ASSERT_EQ(error, "") << label << "\n" << script;
  py::list calls;
  try {
    // A script stopped by an unsupported action type returns normally, so the calls before the
    // stop are still checked; other Python errors fail the test.
    calls = run_script(script, &ns);
  } catch (const py::error_already_set& e) {
    FAIL() << label << ": " << e.what() << "\n" << script;
  }
  for (const auto call : calls) {
    // A recorded call is (name, args, kwargs). Only the arguments are compared, not the method
    // name.
    const auto t = call.cast<py::tuple>();
    const py::dict kwargs = t[2];
    for (const auto& s : strings_in(t[1])) EXPECT_TRUE(known.texts.count(s)) << label << " " << py::repr(call).cast<std::string>();
    for (const auto item : kwargs) {
      for (const auto& s : strings_in(item.second)) {
        EXPECT_TRUE(known.texts.count(s)) << label << " " << item.first.cast<std::string>() << "="
                                          << py::repr(item.second).cast<std::string>();
      }
    }
  }
  // Case headers are appended to this plain list and so leave no recorded call; they have to be
  // checked here.
  for (const auto& s : strings_in(ns["shared_data"])) EXPECT_TRUE(known.texts.count(s)) << label << " " << s;
}

// next_step is passed by reference through the recursion, so step ids stay unique across all
// nested cases. embed_depth drops by one per level and ends the recursion at zero.
TestCaseDTO random_case(Hostile& h, Known& known, std::int64_t id, std::int64_t& next_step,
                        const std::vector<std::string>& types, bool dollar_values, int embed_depth) {
  TestCaseDTO tc = test_case(id, {}, h.text(), 5);
  tc.testCaseDescription = h.text();
  if (h.chance(50)) tc.startPageUrl = h.text();
  known.add("Test Case: " + tc.testCaseName);
  known.add("Description: " + tc.testCaseDescription);
  if (tc.startPageUrl) known.add(*tc.startPageUrl);
  const int steps = h.pick(1, 8);
  for (int i = 0; i < steps; ++i) {
    const std::int64_t sid = next_step++;
    // A step id also reaches calls as text, alone or inside a derived name: step 100 allows "100",
    // "Step_100" and "$__ai_no_save_100".
    known.add(std::to_string(sid));
    known.add("Step_" + std::to_string(sid));
    known.add("$__ai_no_save_" + std::to_string(sid));
    if (embed_depth > 0 && h.chance(10)) {
      // The index i stays between 0 and 7, so id * 10 + i gives nested cases distinct ids: the
      // case embedded at index 3 of case 1 becomes 13, and one at index 2 inside that becomes 132.
      tc.stepList.push_back(
          embed(sid, h.pick(0, 5), random_case(h, known, id * 10 + i, next_step, types, dollar_values, embed_depth - 1)));
      continue;
    }
    // Order numbers run from 0 to 5 for up to eight steps, so ties and lists out of order both
    // occur.
    TestStepDTO s = step(sid, h.pick(0, 5), random_action(h, known, types));
    add_step_params(h, known, s, dollar_values);
    tc.stepList.push_back(std::move(s));
  }
  return tc;
}

TEST(HostileTexts, SuiteScriptsCompileAndCarryTextsUnchanged) {
  const std::vector<std::string> types = {"click",  "type",      "get",       "javascript", "select_option_by_text",
                                          "commands", "python", "visibility_check", "assertion", "fileupload",
                                          "ai",      "jmeter",    "accept_alert", "dismiss_alert", "hover"};
  for (unsigned seed = 1; seed <= 150; ++seed) {
    Hostile h(seed);
    Known known;
    std::int64_t next_step = 100;
    std::vector<TestCaseDTO> cases;
    const int n = h.pick(1, 3);
    for (int c = 0; c < n; ++c) cases.push_back(random_case(h, known, c + 1, next_step, types, false, 2));
    // Bind a hostile value to every plain key of every step of the top-level cases.
    std::vector<TestSuiteParameterDTO> bindings;
    std::int64_t binding_id = 1;
    for (const auto& tc : cases) {
      for (const auto& s : tc.stepList) {
        for (const auto& p : s.testStepParameters) {
          std::string value = h.text();
          known.add(value);
          // The suite id 1 here must match the id given to suite() below, or the bindings would
          // match no step.
          bindings.push_back(binding(binding_id++, p.key, value, related_param_key(1, tc.id, s.id)));
        }
      }
    }
    // The cases are moved away here, so the bindings had to be built from them first.
    auto s = suite(1, std::move(cases), std::move(bindings));
    const std::string run_id = h.text();
    known.add(run_id);
    TestWriterHelper helper(echo_globals(), [](const std::string&) {});
    const std::string label = "seed " + std::to_string(seed);
    py::dict ns;
    // A single case goes through the whole-suite generator and several cases through the per-case
    // one, so both entry points are exercised over the seeds.
    if (s.caseList.size() == 1) {
      check_script(helper.generate_selenium_script(4, s, run_id), known, ns, label);
    } else {
      for (auto& tc : s.caseList) check_script(helper.generate_selenium_script_testcase(4, s, tc, run_id), known, ns, label);
    }
  }
}

TEST(HostileTexts, SingleCaseScriptsCompileAndCarryTextsUnchanged) {
  // "python" is left out: its code is written as code, not as a literal.
  const std::vector<std::string> types = {"click",     "type",       "get",        "javascript",   "select_option_by_text",
                                          "commands",  "visibility_check", "assertion", "fileupload", "ai",
                                          "accept_alert", "dismiss_alert", "jmeter"};
  for (unsigned seed = 1; seed <= 150; ++seed) {
    // The seeds start at 7919, beyond the 1 to 150 of the suite test, so the two tests do not
    // start from the same generator states.
    Hostile h(seed * 7919);
    Known known;
    std::int64_t next_step = 100;
    TestCaseDTO tc = random_case(h, known, 1, next_step, types, true, 1);
    for (int i = 0; i < 2; ++i) {
      TestCaseParameterDTO p{i, 1, "k" + h.text(3), h.chance(30) ? "$" + h.text(3) : h.text()};
      known.add(p.value);
      // Case parameters may name a global too, so the answer of echo_globals is allowed beside the
      // raw value.
      known.add("G:" + p.value);
      tc.testCaseParameters.push_back(p);
    }
    TestWriterHelper helper(echo_globals());
    py::dict ns;
    check_script(helper.test_generate_selenium_script(tc), known, ns, "seed " + std::to_string(seed));
  }
}

TEST(HostileTexts, StandaloneScriptCompiles) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    Hostile h(seed);
    Known known;
    std::int64_t next_step = 1;
    std::vector<TestSuiteDTO> suites;
    suites.push_back(suite(1, {random_case(h, known, 1, next_step, {"Click", "Type"}, false, 0)}));
    suites.back().browser = h.chance(50) ? std::optional<std::string>(h.text()) : std::nullopt;
    const auto lines = get_python_script(1, 2, suites, h.text());
    // The script is compiled but not run, since it would import selenium and start a browser.
    EXPECT_EQ(compile_error(join(lines)), "") << join(lines);
  }
}

}  // namespace
}  // namespace korvane::scriptgen::testing
