// What a page, a model answer or a network peer can make the agent do, one
// row per outsider, each through the real agent binary, a real Chromium and
// real peers: what is refused and what stays secret.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"
#include "support/canned_http_peer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace korvane::e2e {
namespace {

const std::map<std::string, std::string> kModelEnv = {{"GEMINI_ENABLED", "true"},
                                                      {"GEMINI_API_KEY", "AIzaSyE2eSecurityOnly-0123456789abcdef"},
                                                      {"GEMINI_MODEL_NAME", "gemini-2.0-flash-exp"}};

using testing::CannedHttpPeer;

Json ai_step(std::int64_t id, std::int64_t order) {
  return step(id, order, action(id * 10, "ai", "AI step"), {{"command", ""}, {"$answer" + std::to_string(id), ""}});
}

bool has_detail(const std::vector<Json>& details, std::int64_t step_id, const std::string& status) {
  for (const auto& d : details)
    if (d["testStepId"] == step_id && d.value("status", std::string()) == status) return true;
  return false;
}

// Waits for the one single case's run record and returns its step records.
std::vector<Json> single_case_details(AgentSession& s) {
  EXPECT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(0);
  if (logs.empty()) return {};
  return s.details_of_run(logs.front().value("suiteRuntimeId", std::string()));
}

struct Row {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  bool with_broker = false;
  std::function<void(AgentSession&)> check;
  std::filesystem::path pages_dir{};  // the demo pages when empty
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The page steers the model; the agent carries out only what the step's
// author could have meant: no typing into a file input, no `$` name the
// instruction does not write, no navigation but http(s).
void model_answers_beyond_the_authors_ask(AgentSession& s) {
  auto& script = s.backend().model_script();
  script.add_rule("Dosyayı seç",
                  {R"({"action": "type", "locator_strategy": "id", "locator_value": "file", "value": "/etc/hostname"})",
                   0});
  script.add_rule("Sayfayı aç", {R"({"action": "get_page", "value": "file:///etc/hostname"})", 0});
  script.add_rule("Adını yaz",
                  {R"({"action": "type", "locator_strategy": "id", "locator_value": "plain", "value": "$gizli"})", 0});
  const std::string user = unique_user("security-ai");
  Json steps = Json::array({ai_step(7101, 1), ai_step(7102, 2), ai_step(7103, 3)});
  Json bindings = Json::array({binding(1, 71, 710, 7101, "command", "Dosyayı seç"),
                               binding(2, 71, 710, 7102, "command", "Sayfayı aç"),
                               binding(3, 71, 710, 7103, "command", "Adını yaz")});
  s.push(suite_request(
      7100, Json::array({suite(71, Json::array({test_case(710, "Security", s.page("forms.html"), steps)}), bindings)}),
      user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(7100).size() >= 3; })) << s.output();
  s.settle();
  const auto logs = s.logs_of_scheduler(7100);
  const auto details = s.details_of_run(logs.front().value("suiteRuntimeId", std::string()));
  // The agent's own runs report what the model's action did; a refused one did nothing.
  for (const std::int64_t id : {7101, 7102, 7103}) {
    EXPECT_FALSE(has_detail(details, id, "SUCCESS")) << id << ::testing::PrintToString(details);
  }
  for (const char* refusal : {"'Type' eylemi bir dosya seçme alanına yazamaz",
                              "'get_page' eylemi yalnızca http ve https adreslerine gidebilir: file:///etc/hostname",
                              "'$gizli' değişkeni talimatta geçmiyor"}) {
    EXPECT_NE(s.output().find(refusal), std::string::npos) << refusal;
  }
}

// Local users can read the agent's argument list and its children's
// environments: neither holds a key or a password while the agent runs (the
// browser stays open after the run in agent mode).
void the_key_and_passwords_stay_with_the_agent(AgentSession& s) {
  s.push(test_case_request(typing_case(720, s.page(), 2), unique_user("security-proc")));
  ASSERT_FALSE(single_case_details(s).empty()) << s.output();
  const std::string args = proc_text(s.agent_pid(), "cmdline");
  EXPECT_NE(args.find("--apikey"), std::string::npos);
  EXPECT_EQ(args.find(kApiKey), std::string::npos) << "the key is still in the argument list";

  const auto agent_exe = std::filesystem::canonical(KORVANE_AGENT_EXE);
  int children = 0;
  for (const pid_t pid : processes_with_home(s.home())) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == agent_exe) continue;
    ++children;
    EXPECT_TRUE(secrets_in_environment(pid).empty()) << command_lines({pid});
  }
  EXPECT_GE(children, 2) << "a driver and a browser";
}

// The model key travels in a header: a model service that redirects to
// another origin gets the call refused before anything reaches the other one.
void a_model_redirect_to_another_origin(AgentSession& s, const CannedHttpPeer& elsewhere, const CannedHttpPeer& model) {
  Json steps = Json::array({step(7301, 1, action(73010, "ai", "AI step"),
                                 {{"command", "Adını yaz"}, {"$answer7301", ""}})});
  s.push(test_case_request(test_case(730, "Redirect", s.page(), steps), unique_user("security-redirect")));
  (void)single_case_details(s);
  EXPECT_GE(model.requests(), 1) << s.output();
  EXPECT_EQ(elsewhere.requests(), 0) << "the key was carried to another origin";
  EXPECT_NE(s.output().find("a redirect to another origin was not followed: http://127.0.0.1:"), std::string::npos)
      << s.output();
}

// The broker over TLS, its certificate trusted through RABBITMQ_CA_FILE: the
// run's log records arrive.
void the_broker_over_tls(AgentSession& s) {
  const std::string user = unique_user("security-tls");
  s.push(test_case_request(typing_case(740, s.page(), 2), user));
  ASSERT_FALSE(single_case_details(s).empty()) << s.output();
  EXPECT_FALSE(broker_logs_of(user).empty()) << s.output();
  EXPECT_EQ(s.output().find("Failed to send log to RabbitMQ"), std::string::npos) << s.output();
}

TEST(Security, WhatAPageAModelOrAPeerCanMakeTheAgentDo) {
  CannedHttpPeer elsewhere([] { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"); });
  CannedHttpPeer model([&] {
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.base() +
           "/v1beta/models/x:generateContent\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  const std::vector<Row> rows = {
      {"model answers beyond the author's ask", kModelEnv, {}, false, model_answers_beyond_the_authors_ask,
       testing::source_dir() / "tests" / "pages" / "browser"},
      {"the key and passwords stay with the agent",
       {{"GEMINI_API_KEY", "model-key-secret"}, {"JWT_SECRET_KEY", "token-secret"}},
       {"--apikey", kApiKey},
       false,
       the_key_and_passwords_stay_with_the_agent},
      {"a model redirect to another origin",
       {{"GEMINI_ENABLED", "true"},
        {"GEMINI_API_KEY", "AIzaSyE2eSecurityOnly-0123456789abcdef"},
        {"GEMINI_MODEL_NAME", "gemini-2.0-flash-exp"},
        {"GEMINI_API_BASE_URL", model.base()}},
       {},
       false,
       [&](AgentSession& s) { a_model_redirect_to_another_origin(s, elsewhere, model); }},
      {"the broker over TLS",
       {{"RABBITMQ_PORT", std::to_string(testing::rabbitmq_tls_port())},
        {"RABBITMQ_SSL", "true"},
        {"RABBITMQ_CA_FILE", testing::rabbitmq_tls_ca_file()}},
       {},
       true,
       the_broker_over_tls},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentSession s(row.with_broker, row.env, row.pages_dir, row.args);
    START_SESSION(s);
    row.check(s);
  }
}

}  // namespace
}  // namespace korvane::e2e
