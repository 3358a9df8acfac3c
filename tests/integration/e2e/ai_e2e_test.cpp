// Natural-language steps through the whole agent: the reference backend
// pushes a suite and a single test case whose steps are AI commands, the real
// agent asks the scripted model (the backend's generateContent endpoint) what
// to do on the live page, and the actions it performs report back.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/requests.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace korvane::e2e {
namespace {

const std::map<std::string, std::string> kModelEnv = {{"GEMINI_ENABLED", "true"},
                                                      {"GEMINI_API_KEY", "AIzaSyE2eTestsOnly-0123456789abcdefghij"},
                                                      {"GEMINI_MODEL_NAME", "gemini-2.0-flash-exp"}};

Json ai_step(std::int64_t id, std::int64_t order, const std::string& command_in_step) {
  return step(id, order, action(id * 10, "ai", "AI step"),
              {{"command", command_in_step}, {"$answer" + std::to_string(id), ""}});
}

void script_the_model(AgentSession& s) {
  auto& script = s.backend().model_script();
  script.add_rule("Type Ada into the name field",
                  {R"({"action": "type", "locator_strategy": "id", "locator_value": "name", "value": "Ada"})", 0});
  script.add_rule("Press the sign up button",
                  {"```json\n{\"action\": \"click\", \"locator_strategy\": \"xpath\", \"locator_value\": "
                   "\"//button[normalize-space(.)='Sign up']\", \"value\": null}\n```",
                   0});
}

bool has_detail(const std::vector<Json>& details, std::int64_t step_id, const std::string& status) {
  for (const auto& d : details)
    if (d["testStepId"] == step_id && d.value("status", std::string()) == status) return true;
  return false;
}

void expect_prompts_describe_the_page(AgentSession& s) {
  const auto prompts = s.backend().model_script().prompts();
  ASSERT_EQ(prompts.size(), 2u);
  for (const auto& p : prompts) {
    EXPECT_NE(p.find("\"id\": \"name\""), std::string::npos) << p;
    EXPECT_NE(p.find("\"text\": \"Sign up\""), std::string::npos) << p;
  }
  EXPECT_NE(prompts[0].find("**USER**\nType Ada into the name field"), std::string::npos);
  EXPECT_NE(prompts[1].find("**USER**\nPress the sign up button"), std::string::npos);
}

TEST(EndToEndAi, SuiteOfNaturalLanguageStepsDrivesThePage) {
  AgentSession s(false, kModelEnv);
  ASSERT_TRUE(s.subscribed()) << s.output();
  script_the_model(s);
  const std::string user = "e2e-ai-suite-" + std::to_string(::getpid());
  Json steps = Json::array({ai_step(6001, 1, ""), ai_step(6002, 2, "")});
  Json bindings = Json::array({binding(1, 91, 601, 6001, "command", "Type Ada into the name field"),
                               binding(2, 91, 601, 6002, "command", "Press the sign up button")});
  s.push(suite_request(3001, Json::array({suite(91, Json::array({test_case(601, "AI sign up", s.page(), steps)}),
                                                bindings)}),
                       user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(3001).size() >= 3; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(3001);
  EXPECT_EQ(statuses(logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"})) << s.output();
  const auto details = s.details_of_run(logs.front().value("suiteRuntimeId", std::string()));
  EXPECT_TRUE(has_detail(details, 6001, "SUCCESS")) << "the type step the model chose";
  EXPECT_TRUE(has_detail(details, 6002, "SUCCESS")) << "the click step the model chose";
  expect_prompts_describe_the_page(s);
  EXPECT_NE(s.output().find("AI yanıtı başarıyla JSON olarak ayrıştırıldı."), std::string::npos);
}

TEST(EndToEndAi, SingleTestCaseWithNaturalLanguageSteps) {
  AgentSession s(false, kModelEnv);
  ASSERT_TRUE(s.subscribed()) << s.output();
  script_the_model(s);
  Json steps = Json::array({ai_step(6101, 1, "Type Ada into the name field"),
                            ai_step(6102, 2, "Press the sign up button")});
  s.push(test_case_request(test_case(611, "AI sign up", s.page(), steps), "e2e-ai-single"));
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(0);
  ASSERT_EQ(statuses(logs), std::vector<std::string>{"COMPLETED"}) << s.output();
  const auto details = s.details_of_run(logs.front().value("suiteRuntimeId", std::string()));
  EXPECT_TRUE(has_detail(details, 6101, "SUCCESS")) << s.output();
  EXPECT_TRUE(has_detail(details, 6102, "SUCCESS")) << s.output();
  expect_prompts_describe_the_page(s);
}

}  // namespace
}  // namespace korvane::e2e
