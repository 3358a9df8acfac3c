// The model client against the reference backend's generateContent endpoint
// over a real socket: the request on the wire, the reply text, and every way a
// call can come back without text.

#include "ai/gemini_service.hpp"
#include "common/env.hpp"
#include "devbackend/dev_backend.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace korvane;
using ai::GeminiConfig;
using ai::GeminiService;
using devbackend::DevBackend;
using devbackend::Fault;
using devbackend::ModelMode;

namespace {

constexpr const char* kKey = "AIzaSyD-k3yF0rTestsOnly0123456789abcdEF";  // 39 characters, like a real one
constexpr const char* kModel = "gemini-2.0-flash-exp";

class GeminiAgainstBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    devbackend::Options options;
    options.model_api_keys = {kKey};
    backend = std::make_unique<DevBackend>(options);
    backend->start();
    env::set("GEMINI_API_BASE_URL", backend->http_base_url());
    auto& logger = logging::get_logger("GeminiService");
    logger.set_propagate(false);
    logger.set_level(logging::Level::DEBUG);
    logger.set_handlers({memory});
  }

  void TearDown() override {
    logging::get_logger("GeminiService").set_handlers({});
    env::unset("GEMINI_API_BASE_URL");
    backend->stop();
    // The key may travel only in its header: no log line, error trace, URL or
    // body may carry it.
    for (const auto& line : memory->lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    for (const auto& request : backend->rest_requests()) {
      EXPECT_EQ(request.path.find(kKey), std::string::npos) << request.path;
      EXPECT_EQ(request.query.find(kKey), std::string::npos) << request.query;
      EXPECT_EQ(request.body.find(kKey), std::string::npos) << request.body;
    }
    EXPECT_EQ(backend->record().dump().find(kKey), std::string::npos);
  }

  GeminiService make_service(std::string key = kKey, int timeout = 30) {
    return GeminiService(GeminiConfig{kModel, std::move(key), timeout, 3, true});
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : memory->records()) out.push_back(r.message);
    return out;
  }

  std::unique_ptr<DevBackend> backend;
  std::shared_ptr<logging::MemoryHandler> memory = std::make_shared<logging::MemoryHandler>();
};

TEST_F(GeminiAgainstBackend, WorkingKeySendsOneUserTurnWithTheKeyInItsHeader) {
  backend->add_model_reply("Merhaba dünya");
  auto service = make_service();
  ASSERT_TRUE(service.check_status());
  EXPECT_EQ(service.generate_content("Say hi in Turkish"), "Merhaba dünya");

  const auto requests = backend->rest_requests("/v1beta/");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1beta/models/gemini-2.0-flash-exp:generateContent");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.header("x-goog-api-key"), kKey);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"contents": [{"role": "user", "parts": [{"text": "Say hi in Turkish"}]}]})");

  // The AI steps call the handle directly and read the text of its reply.
  backend->add_model_reply("second");
  EXPECT_EQ(service.get_model()->generate_content("again").text(), "second");
}

TEST_F(GeminiAgainstBackend, PromptBuildersSendTheirPromptUnchanged) {
  backend->add_model_reply("ok");
  auto service = make_service();
  EXPECT_EQ(service.analyze_test_failure("Element not found: #login"), "ok");
  EXPECT_EQ(service.generate_test_step_suggestion("Giriş sayfası", "Gönder düğmesi"), "ok");
  EXPECT_EQ(service.optimize_selector("//div[2]/button", "<button id=\"send\">Gönder</button>"), "ok");

  const std::string expected[] = {
      GeminiService::failure_analysis_prompt("Element not found: #login", std::nullopt),
      GeminiService::step_suggestion_prompt("Giriş sayfası", "Gönder düğmesi"),
      GeminiService::selector_prompt("//div[2]/button", "<button id=\"send\">Gönder</button>"),
  };
  const auto requests = backend->rest_requests("/v1beta/");
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto body = nlohmann::json::parse(requests[i].body);
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], expected[i]);
    EXPECT_EQ(body.size(), 1u) << "no system instruction, generation or safety settings";
  }
}

TEST_F(GeminiAgainstBackend, EveryReplyWithoutTextGivesNothingAndItsLine) {
  struct Case {
    const char* name;
    std::function<void(DevBackend&)> arrange;
    std::string key;
    int timeout;
    logging::Level level;
    std::string line_prefix;
  };
  const std::string failed = "Gemini content generation failed: ";
  const Case cases[] = {
      {"empty text", [](DevBackend& b) { b.add_model_reply(""); }, kKey, 30, logging::Level::WARNING,
       "Empty response from Gemini"},
      {"no candidates", [](DevBackend& b) { b.set_model_mode(ModelMode::empty_candidates); }, kKey, 30,
       logging::Level::ERROR, failed + "the model reply has no candidates"},
      {"blocked", [](DevBackend& b) { b.set_model_mode(ModelMode::blocked); }, kKey, 30, logging::Level::ERROR,
       failed + "the model reply has no candidates (prompt blocked: SAFETY)"},
      {"error status", [](DevBackend& b) { b.set_model_mode(ModelMode::error_status, 503); }, kKey, 30,
       logging::Level::ERROR, failed + "generateContent answered HTTP 503"},
      {"key refused", [](DevBackend&) {}, "AIzaSyWRONGWRONGWRONGWRONGWRONGWRONG1234", 30, logging::Level::ERROR,
       failed + "generateContent answered HTTP 400"},
      {"not JSON", [](DevBackend& b) { b.set_fault("/v1beta/", Fault{.non_json_body = true}); }, kKey, 30,
       logging::Level::ERROR, failed + "the model reply is not JSON"},
      {"nested 100,000 deep",
       [](DevBackend& b) {
         b.set_fault("/v1beta/", Fault{.body = std::string(100'000, '[') + std::string(100'000, ']')});
       },
       kKey, 30, logging::Level::ERROR, failed + "the model reply nests deeper than 1000 levels"},
      {"dropped", [](DevBackend& b) { b.set_fault("/v1beta/", Fault{.drop_connection = true}); }, kKey, 30,
       logging::Level::ERROR, failed + "the model service could not be reached: "},
      {"time-out", [](DevBackend& b) { b.set_fault("/v1beta/", Fault{.delay_seconds = 5}); }, kKey, 1,
       logging::Level::ERROR, failed + "the model call timed out after 1 s: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->clear_faults();
    backend->set_model_mode(ModelMode::normal);
    c.arrange(*backend);
    auto service = make_service(c.key, c.timeout);
    const auto before = memory->records().size();
    EXPECT_EQ(service.generate_content("anything"), std::nullopt);
    const auto records = memory->records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().level, c.level);
    EXPECT_EQ(records.back().message.rfind(c.line_prefix, 0), 0u) << records.back().message;
  }
  backend->clear_faults();
}

TEST_F(GeminiAgainstBackend, BuilderFailureComesBackAsNothing) {
  backend->set_model_mode(ModelMode::blocked);
  auto service = make_service();
  EXPECT_EQ(service.optimize_selector("#a", "<a id=a>"), std::nullopt);
  EXPECT_EQ(messages().back(),
            "Gemini content generation failed: the model reply has no candidates (prompt blocked: SAFETY)");
}

}  // namespace
