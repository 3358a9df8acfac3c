// The fixed parts of the AI command interpreter: the instructions and the
// prompt layout character for character, the reply's fence cleaning, the
// strategy names the model may use; and the reference backend's rules file.

#include "browser/ai_steps.hpp"
#include "devbackend/model_script.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

using namespace korvane;

namespace {

// Pins down the text that goes to the model and how its answers are read, from prompt layout
// through fence removal and trimming to the chosen action, its locator strategy and its wait time.
// Most tests run a table of inputs against exact results, and the decision test also accepts a
// refusal, known by the start of its message. The two line helpers serve the instructions test,
// where line count and indentation are part of the contract. The last test drives the scripted
// model of the reference backend and is independent of the rest.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  // getline gives nothing for the empty piece after a final line break, so it is added here: "a\n"
  // becomes "a" and "". An empty text gives no lines.
  if (!text.empty() && text.back() == '\n') out.emplace_back();
  return out;
}

// A line of spaces alone has no first other character, so its full length counts as the indent.
std::size_t indent_of(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '); }

TEST(AiInterpreterPrompt, InstructionsAreTwentyOneLinesWithTheirIndentation) {
  const auto& text = ai::interpreter_instructions();
  ASSERT_NE(text.back(), '\n') << "no line break after the last line";
  const auto lines = split_lines(text);
  // Stops the test on a wrong count, because the checks below index fixed lines up to lines[19].
  ASSERT_EQ(lines.size(), 21u);
  // n counts from 1 while the vector counts from 0: n = 15 is lines[14], the line with the opening
  // brace.
  for (std::size_t n = 1; n <= lines.size(); ++n) {
    SCOPED_TRACE(n);
    const auto& line = lines[n - 1];
    if (n == 3 || n == 11 || n == 13) {
      EXPECT_EQ(line, "");
    } else if (n == 21) {
      // The last line is eight spaces with no line break after them, so it is compared whole.
      EXPECT_EQ(line, std::string(8, ' '));
    } else {
      // For example n = 9 expects 12 spaces, n = 16 expects 10, and n = 15 falls through to 8.
      const std::size_t expected = n == 1 ? 0 : (n >= 8 && n <= 10) ? 12 : (n >= 16 && n <= 19) ? 10 : 8;
      EXPECT_EQ(indent_of(line), expected) << line;
    }
  }
  EXPECT_EQ(lines[0], "Analyze the user command and interactive HTML element information in the given JSON list.");
  EXPECT_EQ(lines[14], "        `{");
  EXPECT_EQ(lines[15], "          \"action\": \"click\" | \"type\" | \"select_option_by_text\" | \"error\"...,");
  EXPECT_EQ(lines[16], "          \"locator_strategy\": \"id\" | \"name\" | \"xpath\" | \"css\" | null,");
  EXPECT_EQ(lines[17], "          \"locator_value\": \"element_id_value\" | \"element_name_value\" | "
                       "\"//xpath/expression\" | \".css-selector\" | null,");
  EXPECT_EQ(lines[18], "          \"value\": \"text_to_write\" | \"option_to_select\" | \"error_message\" | null");
  EXPECT_EQ(lines[19], "        }`");
  EXPECT_EQ(lines[7], "            *   Prioritize using the element's **visible text** (e.g., "
                      "`//button[normalize-space(.)='Login']`). But be very careful when using this, don't use it if "
                      "there are multiple elements with the same text.");
}

TEST(AiInterpreterPrompt, ThreePartsJoinedByRules) {
  // The element list is inserted unchanged inside a json fence, and the user's command comes last
  // with nothing after it.
  EXPECT_EQ(ai::interpreter_prompt("[]", "Giriş yap"),
            "**SYSTEM**\n" + ai::interpreter_instructions() +
                "\n---\n**SYSTEM**\nSayfadaki etkileşimli elementlerin JSON bilgileri:\n```json\n[]\n```"
                "\n---\n**USER**\nGiriş yap");
}

TEST(AiInterpreterReply, FenceCleaning) {
  struct Case {
    std::string reply, cleaned;
  };
  // Only the lower-case "```json" opening is removed, while a closing fence goes even when the
  // opening stays. A lone "```json" leaves an empty text, and the trimming also takes a no-break
  // space.
  const std::vector<Case> cases = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```json{\"a\": 1}```", "{\"a\": 1}"},
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"```\n{\"a\": 1}\n```", "```\n{\"a\": 1}"},  // a bare fence stays and fails to parse
      {"```JSON\n{}\n```", "```JSON\n{}"},
      {"```json", ""},
      {"  {\"a\": 1}\u00a0", "{\"a\": 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::strip_reply_fence(c.reply), c.cleaned) << c.reply;
}

TEST(AiInterpreterReply, StripTakesABrokenSequenceAsOneCharacterThatIsNoSpace) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  // The limit counts characters, not bytes: a limit of 1 keeps both bytes of "ç", and a limit of 2
  // keeps the broken byte and the form feed. The literal before "ab" is split because a hex escape
  // would otherwise take in the letters that follow.
  const std::vector<Case> cases = {
      {"\xc4\x0c", std::string::npos, "\xc4"},           // a lead byte cannot swallow the form feed after it
      {"\t\xc9\t", std::string::npos, "\xc9"},           // a lone lead byte is no tab, whatever its low bits
      {" a\xe2\x80 ", std::string::npos, "a\xe2\x80"},  // a sequence cut short keeps its bytes
      {"\xc4\x0c" "ab", 2, "\xc4\x0c"},
      {"ça\u00a0", 1, "ç"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::strip_and_cut(c.text, c.limit), c.kept) << c.text;
}

TEST(AiInterpreterReply, StrategyNamesInAnyCase) {
  EXPECT_EQ(ai::ai_locator_strategy("id"), "id");
  EXPECT_EQ(ai::ai_locator_strategy("XPath"), "xpath");
  EXPECT_EQ(ai::ai_locator_strategy("CSS"), "css selector");
  EXPECT_EQ(ai::ai_locator_strategy("link_text"), "link text");
  EXPECT_EQ(ai::ai_locator_strategy("Partial_Link_Text"), "partial link text");
  EXPECT_EQ(ai::ai_locator_strategy("tag_name"), "tag name");
  EXPECT_EQ(ai::ai_locator_strategy("class_name"), "class name");
  // The mapping runs one way: "css selector" and "link text" are results and are not accepted as
  // input.
  for (const char* bad : {"dom", "css selector", "", "link text"}) EXPECT_FALSE(ai::ai_locator_strategy(bad)) << bad;
}

TEST(AiInterpreterReply, AnswersBecomeOneActionOrARefusalNamingWhy) {
  struct Case {
    std::string answer;
    // One field serves both outcomes. An accepted answer where a refusal was expected fails on the
    // action, and the reverse fails on the message.
    std::string action_or_refusal;  // the action, or the start of the refusal's text
    std::optional<std::string> strategy;
  };
  // The strategy "dom" passes for get_page but is refused for hover. An empty action with the
  // value 0 is reported as 'Belirtilmedi'. The last case is an array, yet the depth message wins
  // over the one for a non-object, so depth is checked first.
  const std::vector<Case> cases = {
      {R"({"action": "click", "locator_strategy": "CSS", "locator_value": "#go"})", "click", "css selector"},
      {R"({"action": "wait", "value": "3"})", "wait", std::nullopt},
      {R"({"action": "get_page", "locator_strategy": "dom"})", "get_page", std::nullopt},
      {R"(["click"])", "AI yanıtı bir JSON nesnesi değil: ['click']", std::nullopt},
      {R"({"action": "error", "value": "bulunamadı"})", "AI bir eylem belirleyemedi veya hata döndürdü: 'bulunamadı'",
       std::nullopt},
      {R"({"action": "", "value": 0})", "AI bir eylem belirleyemedi veya hata döndürdü: 'Belirtilmedi'", std::nullopt},
      {R"({"action": "type", "locator_strategy": "id"})", "AI 'type' eylemi için geçerli bir locator", std::nullopt},
      {R"({"action": "hover", "locator_strategy": "dom", "locator_value": "x"})",
       "AI tarafından döndürülen 'dom' locator stratejisi geçersiz", std::nullopt},
      // The decision copies members, and a copy recurses once per level.
      {R"({"action": "type", "locator_strategy": "id", "locator_value": "q", "value": )" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}",
       "AI yanıtı 1000 seviyeden derin iç içe geçmiş", std::nullopt},
      {std::string(100'000, '[') + std::string(100'000, ']'), "AI yanıtı 1000 seviyeden derin iç içe geçmiş",
       std::nullopt},
  };
  for (const auto& c : cases) {
    int announced = 0;
    try {
      const auto d = ai::decide_ai_action(ai::Json::parse(c.answer), "Hata.", [&](const auto&) { ++announced; });
      EXPECT_EQ(d.action, c.action_or_refusal) << c.answer;
      EXPECT_EQ(d.mapped_strategy, c.strategy) << c.answer;
      // The callback must run exactly once for an accepted answer; the count is not checked for
      // refusals.
      EXPECT_EQ(announced, 1) << c.answer;
    } catch (const ai::AnswerRejected& e) {
      const std::string text = e.what();
      // rfind from position 0 matches only at the start, so the table can leave out the rest of a
      // long message.
      EXPECT_EQ(text.rfind(c.action_or_refusal, 0), 0u) << text;
      // The second argument of decide_ai_action closes the refusal's text.
      EXPECT_TRUE(text.ends_with(". Hata.")) << text;
    }
  }
}

TEST(AiInterpreterReply, WaitSecondsReadLikePythonsInt) {
  // Numbers are cut towards zero, so -2.9 gives -2, but a string must hold a whole number: "2.5"
  // is refused while 2.9 is not. The sixteen nines would fit in a long long and are still refused,
  // so the accepted range is narrower than the type.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"2.9", 2},   {"-2.9", -2},       {"\" 7 \"", 7},  {"\"+4\"", 4},  {"true", 1},
      {"\"2.5\"", std::nullopt},        {"\"\"", std::nullopt},           {"null", std::nullopt},
      {"1e300", std::nullopt},          {"\"9999999999999999\"", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) EXPECT_EQ(ai::whole_seconds(ai::Json::parse(value)), seconds) << value;
}

TEST(ModelScript, RulesWinOverRepliesInOrderAndPromptsAreKept) {
  auto script = devbackend::ModelScript::from_json(nlohmann::ordered_json::parse(R"({
    "rules": [{"contains": "Giriş", "reply": "giriş", "stall_seconds": 1.5}],
    "replies": ["bir", {"reply": "iki"}]})"));
  EXPECT_EQ(script.answer("ilk")->text, "bir");
  const auto rule = script.answer("Giriş yap");
  EXPECT_EQ(rule->text, "giriş");
  EXPECT_EQ(rule->stall_seconds, 1.5);
  // "son" gets the second reply, which shows that the rule's answer before it used none up.
  EXPECT_EQ(script.answer("son")->text, "iki");
  // No rule matches and both replies are spent, so there is no answer, but the prompt is still
  // recorded.
  EXPECT_FALSE(script.answer("artık yok"));
  EXPECT_EQ(script.prompts(), (std::vector<std::string>{"ilk", "Giriş yap", "son", "artık yok"}));
  EXPECT_EQ(devbackend::ModelScript::prompt_of(
                R"({"contents": [{"role": "user", "parts": [{"text": "a"}, {"text": "b"}]}]})"),
            "ab");
  // In order: not an object, a rule without "contains", a reply that is no string, and a negative
  // stall time.
  for (const char* bad : {R"([])", R"({"rules": [{"reply": "x"}]})", R"({"replies": [{"reply": 1}]})",
                          R"({"replies": [{"reply": "x", "stall_seconds": -1}]})"})
    EXPECT_THROW(devbackend::ModelScript::from_json(nlohmann::ordered_json::parse(bad)), std::runtime_error) << bad;
}

}  // namespace
