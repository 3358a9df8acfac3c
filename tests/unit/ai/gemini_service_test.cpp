// The service without a network: construction states, the prompt layouts and
// the reading of reply bodies.

#include "ai/gemini_service.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace korvane;
using ai::GeminiConfig;
using ai::GeminiService;

namespace {

// Checks the Gemini service by its visible results: log lines, status flags, prompt strings,
// parsed replies and endpoint URLs. The fixture swaps the handlers of the named "GeminiService"
// logger for one in memory. A service test therefore constructs its service after SetUp, because
// construction already logs, and then compares lines() with the exact level and text expected. The
// prompt, reply and model tests call their types directly and do not use the fixture.
class ServiceLog : public ::testing::Test {
 protected:
  // With propagation off, the records go to the memory handler alone. The DEBUG level lets
  // low-level lines through as well, so the comparisons of the whole list also catch a line nobody
  // expected.
  void SetUp() override {
    auto& logger = logging::get_logger("GeminiService");
    logger.set_propagate(false);
    logger.set_level(logging::Level::DEBUG);
    logger.set_handlers({memory});
  }
  // Only the handlers are taken away; the level and the propagation flag stay as SetUp left them.
  void TearDown() override { logging::get_logger("GeminiService").set_handlers({}); }

  // Reduces each record to level and message. The exception text is dropped, so a test that needs
  // it reads memory->records() itself.
  std::vector<std::pair<logging::Level, std::string>> lines() const {
    std::vector<std::pair<logging::Level, std::string>> out;
    for (const auto& r : memory->records()) out.emplace_back(r.level, r.message);
    return out;
  }

  // Shared with the logger, which holds its own pointer. A test that replaces this handler must
  // also register the new one, or lines() reads a handler that receives nothing.
  std::shared_ptr<logging::MemoryHandler> memory = std::make_shared<logging::MemoryHandler>();
};

using Lines = std::vector<std::pair<logging::Level, std::string>>;

// A key is given here, so being disabled wins over being configured: the single line shows that no
// key or model line follows it.
TEST_F(ServiceLog, DisabledServiceLogsOnlyThatAndIsNotUsable) {
  GeminiService service(GeminiConfig{"gemini-2.0-flash-exp", "k", 30, 3, false});
  EXPECT_EQ(lines(), (Lines{{logging::Level::INFO, "Gemini service disabled by configuration"}}));
  EXPECT_FALSE(service.check_status());
  EXPECT_FALSE(service.is_initialized());
}

TEST_F(ServiceLog, EnabledWithoutKeyIsNotInitialisedAndGivesNoModel) {
  // An absent key and an empty one must lead to the same state and the same lines.
  for (const std::optional<std::string>& key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // Each round needs an empty handler. Otherwise the first round's error and warning would still
    // be in lines() when the second round expects exactly one line.
    memory = std::make_shared<logging::MemoryHandler>();
    logging::get_logger("GeminiService").set_handlers({memory});
    GeminiService service(GeminiConfig{"gemini-2.0-flash-exp", key, 30, 3, true});
    EXPECT_EQ(lines(), (Lines{{logging::Level::ERROR,
                               "GeminiService Başlatma Hatası: GEMINI_API_KEY ortam değişkeni bulunamadı!"}}));
    EXPECT_FALSE(service.check_status());
    EXPECT_EQ(service.get_model(), nullptr);
    // The warning comes from the get_model() call just above, so the last line can only be checked
    // after it.
    EXPECT_EQ(lines().back(), (std::pair{logging::Level::WARNING,
                                         std::string("Gemini modeli başlatılmadığı için get_model() None döndürüyor.")}));
  }
}

TEST_F(ServiceLog, UninitialisedServiceAnswersNothingForEveryCall) {
  GeminiService service(GeminiConfig{"m", std::nullopt, 30, 3, true});
  EXPECT_FALSE(service.generate_content("hi"));
  EXPECT_FALSE(service.analyze_test_failure("boom"));
  EXPECT_FALSE(service.generate_test_step_suggestion("page", "button"));
  EXPECT_FALSE(service.optimize_selector("#a", "<a id=a>"));
  const auto got = lines();
  // One line from the failed construction plus one from each of the four calls makes five. The
  // loop starts at 1 to pass over the construction line.
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i], (std::pair{logging::Level::ERROR, std::string("Gemini service not initialized")}));
  }
}

// The key is present, so initialisation gets beyond the key check and fails on the model name
// instead.
TEST_F(ServiceLog, EmptyModelNameFailsInitialisationWithItsLine) {
  GeminiService service(GeminiConfig{"", "AIzaSyTESTKEY", 30, 3, true});
  EXPECT_FALSE(service.check_status());
  // Takes the full records because lines() leaves out exc_text, which must be filled for this
  // failure.
  const auto records = memory->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, logging::Level::ERROR);
  EXPECT_EQ(records.back().message, "Gemini modeli başlatılırken beklenmedik hata: the model name is empty");
  EXPECT_FALSE(records.back().exc_text.empty());
}

TEST_F(ServiceLog, BuiltFromSettingsWithKeyIsInitialised) {
  const auto settings = config::Settings::build({{"GEMINI_MODEL_NAME", "gemini-2.0-flash-exp"},
                                                 {"GEMINI_API_KEY", "AIzaSyTESTKEY"},
                                                 {"GEMINI_ENABLED", "true"},
                                                 {"GEMINI_TIMEOUT", "7"},
                                                 {"GEMINI_MAX_RETRIES", "2"}});
  const auto c = GeminiConfig::from_settings(settings);
  EXPECT_EQ(c.model_name, "gemini-2.0-flash-exp");
  EXPECT_EQ(c.api_key, "AIzaSyTESTKEY");
  EXPECT_EQ(c.timeout, 7);
  EXPECT_EQ(c.max_retries, 2);
  EXPECT_TRUE(c.enabled);

  GeminiService service(settings);
  EXPECT_TRUE(service.check_status());
  EXPECT_EQ(lines(), (Lines{{logging::Level::INFO, "Google API Anahtarı başarıyla yapılandırıldı (GeminiService)."},
                            {logging::Level::INFO, "'gemini-2.0-flash-exp' modeli başarıyla başlatıldı (GeminiService)."}}));
  // Compares addresses: the service refers to the caller's settings object and not to a copy, so
  // that object has to outlive the service.
  EXPECT_EQ(service.settings(), &settings);
  ASSERT_NE(service.get_model(), nullptr);
  EXPECT_EQ(service.get_model()->model_name(), "gemini-2.0-flash-exp");

  // Unset GEMINI_ENABLED means disabled.
  auto unset = settings;
  // Works on a copy, which leaves the settings the service still points to unchanged.
  unset.GEMINI_ENABLED.reset();
  EXPECT_FALSE(GeminiConfig::from_settings(unset).enabled);
}

TEST(GeminiPrompts, LayoutIsExact) {
  // Twelve spaces stand before each prompt line that has text, and once more after the final line
  // break, so a prompt ends in bare indentation.
  const std::string s12(12, ' ');
  struct Case {
    std::string got, want;
  };
  // The first two cases differ in the screenshot: without a URL the prompt says "Not available".
  // The second case is used again below by its index, so its position matters.
  const Case cases[] = {
      {GeminiService::failure_analysis_prompt("Element not found", std::string("https://cdn/x.png")),
       "\n" + s12 + "Test automation failure analysis:\n" + s12 + "Error: Element not found\n" + s12 +
           "Screenshot: https://cdn/x.png\n\n" + s12 + "Please analyze this test failure and provide:\n" + s12 +
           "1. Possible root causes\n" + s12 + "2. Suggested solutions\n" + s12 + "3. Prevention strategies\n\n" +
           s12 + "Keep the response concise and actionable.\n" + s12},
      {GeminiService::failure_analysis_prompt("x", std::nullopt),
       "\n" + s12 + "Test automation failure analysis:\n" + s12 + "Error: x\n" + s12 + "Screenshot: Not available\n\n" +
           s12 + "Please analyze this test failure and provide:\n" + s12 + "1. Possible root causes\n" + s12 +
           "2. Suggested solutions\n" + s12 + "3. Prevention strategies\n\n" + s12 +
           "Keep the response concise and actionable.\n" + s12},
      {GeminiService::step_suggestion_prompt("login page", "submit button"),
       "\n" + s12 + "Page context: login page\n" + s12 + "Target element: submit button\n\n" + s12 +
           "Suggest effective test steps for this element interaction.\n" + s12 + "Consider:\n" + s12 +
           "1. Element identification strategies\n" + s12 + "2. Wait conditions\n" + s12 + "3. Error handling\n" +
           s12 + "4. Best practices\n\n" + s12 + "Provide concise, actionable suggestions.\n" + s12},
      {GeminiService::selector_prompt("//div[3]/a", "<a id=\"go\">Git</a>"),
       "\n" + s12 + "Current selector: //div[3]/a\n" + s12 + "HTML context: <a id=\"go\">Git</a>\n\n" + s12 +
           "Suggest a more reliable and maintainable selector.\n" + s12 + "Consider:\n" + s12 +
           "1. Selector stability\n" + s12 + "2. Performance\n" + s12 + "3. Readability\n" + s12 +
           "4. Best practices\n\n" + s12 + "Provide the improved selector with brief explanation.\n" + s12},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // An empty URL counts as absent.
  EXPECT_EQ(GeminiService::failure_analysis_prompt("x", std::string()), cases[1].want);
}

TEST(GeminiReply, TextOfFirstCandidateOrFailure) {
  struct Case {
    const char* body;
    const char* text;   // nullptr: reading the text fails
    const char* error;  // part of the failure text
  };
  // In the first case the parts "a" and "b" of the first candidate join to "ab", and "z" of the
  // second candidate is ignored. In the second case an empty text is a valid answer, which is why
  // its expected text is "" and not nullptr.
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}},{"content":{"parts":[{"text":"z"}]}}]})",
       "ab", nullptr},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]},"finishReason":"STOP"}]})", "", nullptr},
      {R"({"candidates":[]})", nullptr, "no candidates"},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", nullptr, "prompt blocked: SAFETY"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", nullptr, "finish reason: SAFETY"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{}}]}}]})", nullptr, "no text"},
      {R"([1])", nullptr, "not a JSON object"},
  };
  for (const auto& c : cases) {
    // Built outside the try block, so even the body [1] must be accepted here; the failure has to
    // come from text().
    ai::GenerateContentResponse response(nlohmann::json::parse(c.body));
    // Tests the pointer and not the length, so the expected "" takes the success branch.
    if (c.text) {
      EXPECT_EQ(response.text(), c.text) << c.body;
    } else {
      try {
        (void)response.text();
        // Reached only if text() returned. An exception of another type is not caught below and
        // fails the test too.
        ADD_FAILURE() << "no failure for " << c.body;
      } catch (const ai::GeminiError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

TEST(GeminiModel, EndpointCarriesModelButNoKey) {
  // The name already starts with "models/" and the base address ends in a slash; neither may
  // appear twice in the endpoint. Comparing the whole URL also shows that the key is not in it.
  const ai::GenerativeModel model("models/gemini-2.0-flash-exp", "AIzaSyTESTKEY", "http://h:1/", std::chrono::seconds(5));
  EXPECT_EQ(model.endpoint(), "http://h:1/v1beta/models/gemini-2.0-flash-exp:generateContent");
  // The name is encoded as one path segment: the slash in "a/b c" becomes %2F and the space %20,
  // so it cannot add a path level.
  const ai::GenerativeModel odd("a/b c", "k", "http://h", std::chrono::seconds(5));
  EXPECT_EQ(odd.endpoint(), "http://h/v1beta/models/a%2Fb%20c:generateContent");
}

}  // namespace
