// The agent on a workstation whose only way out is an HTTP proxy: the
// backend's name resolves on the proxy (a real tinyproxy with Basic
// authentication) and nowhere else, so the link and every record reach the
// reference backend through it or not at all. The pages under test stay on
// loopback, which never goes through a proxy. The link's own cases (TLS
// through the tunnel, refusals, silence) are in tests/integration/link.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"
#include "support/tinyproxy.hpp"

#include <gtest/gtest.h>


namespace korvane::e2e {
namespace {

constexpr const char* kBackendName = testing::kProxyBackendName;
constexpr const char* kUser = testing::kProxyUser;
constexpr const char* kPassword = testing::kProxyPassword;
constexpr const char* kPasswordInUrl = testing::kProxyPasswordInUrl;

// Every place a password could have gone: the agent's output and the
// environment of everything it started (the agent's own environment holds
// what the tester gave it).
// Returns how many of them keep the proxy's address without credentials.
int expect_no_password(const std::string& output, const std::filesystem::path& home, const std::string& bare_proxy) {
  int with_bare_proxy = 0;
  for (const char* secret : {kPassword, kPasswordInUrl}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in:\n" << output;
  }
  const auto agent_exe = std::filesystem::canonical(KORVANE_AGENT_EXE);
  for (const pid_t pid : processes_with_home(home)) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == agent_exe) continue;
    const std::string text = proc_text(pid, "environ");
    EXPECT_EQ(text.find(kPasswordInUrl), std::string::npos) << command_lines({pid});
    EXPECT_EQ(text.find(kPassword), std::string::npos) << command_lines({pid});
    if (text.find(std::string("HTTP_PROXY=") + bare_proxy + '\0') != std::string::npos) ++with_bare_proxy;
  }
  return with_bare_proxy;
}

TEST(ThroughAProxy, TheLinkAndTheRecordsGoThroughItAndACaseAndASuiteComplete) {
  NEED_TINYPROXY();
  testing::TinyProxy proxy(kUser, kPassword, {kBackendName});
  // Upper case on purpose: libcurl by itself reads only http_proxy.
  const std::string via = std::string("http://") + kUser + ":" + kPasswordInUrl + "@127.0.0.1:" +
                          std::to_string(proxy.port());
  const std::string base = std::string("http://") + kBackendName + ":{backend_port}";
  AgentSession s(/*with_broker=*/false,
                 {{"HTTP_PROXY", via},
                  {"NO_PROXY", "intranet.proxy-test"},
                  {"API_BASE_URL", base},
                  {"CDN_BASE_URL", base + "/cdn/file"}});
  START_SESSION(s);

  const std::string user = unique_user("proxy-single");
  s.push(test_case_request(typing_case(3601, s.page(), 2), user));
  ASSERT_TRUE(s.wait_until([&] { return !s.logs_of_scheduler(0).empty(); })) << s.output();

  Json steps = Json::array({type_name_step(36021, 1), click_submit_step(36022, 2)});
  s.push(suite_request(3602, Json::array({suite(362, Json::array({test_case(3603, "Sign up", s.page(), steps)}))}),
                       unique_user("proxy-suite")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(3602).size() >= 3; })) << s.output();
  s.settle();

  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), std::vector<std::string>{"COMPLETED"}) << s.output();
  EXPECT_TRUE(has_step(s.details_of_run(suite_run_of(s.logs_of_scheduler(0))), 360101, "SUCCESS")) << s.output();
  const auto suite_logs = s.logs_of_scheduler(3602);
  EXPECT_EQ(statuses(suite_logs), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"})) << s.output();
  const auto details = s.details_of_run(suite_run_of(suite_logs));
  EXPECT_TRUE(has_step(details, 36021, "SUCCESS"));
  EXPECT_TRUE(has_step(details, 36022, "SUCCESS"));

  // The proxy carried the link's tunnel and the records; the pages went direct.
  const std::string log = proxy.log();
  const std::string authority = std::string(kBackendName) + ":" + std::to_string(s.backend().port());
  EXPECT_NE(log.find("CONNECT " + authority), std::string::npos) << log;
  EXPECT_NE(log.find("POST http://" + authority + "/"), std::string::npos) << log;
  EXPECT_EQ(log.find("/pages/"), std::string::npos) << log;
  EXPECT_NE(s.output().find("Connecting through the proxy 127.0.0.1:" + std::to_string(proxy.port())),
            std::string::npos)
      << s.output();
  EXPECT_GE(expect_no_password(s.output(), s.home(), "http://127.0.0.1:" + std::to_string(proxy.port())), 2)
      << "the driver and the browser keep the proxy's address";
  EXPECT_EQ(s.finish(), 0) << s.output();
}

}  // namespace
}  // namespace korvane::e2e
