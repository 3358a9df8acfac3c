// The link behind an HTTP proxy, through the real agent binary: a real
// tinyproxy with Basic authentication is the only place where the backend's
// name resolves. TLS through the tunnel, the proxy's refusal and a proxy
// that never answers. No browser is started, so these also run in the
// sanitizer build.

#include "devbackend/dev_backend.hpp"
#include "integration/app/agent_process.hpp"
#include "support/chromium_support.hpp"
#include "support/ports.hpp"
#include "support/tinyproxy.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane::link {
namespace {

constexpr const char* kApiKey = "proxy-link-key-5f0a21c3";
constexpr const char* kBackendName = testing::kProxyBackendName;
constexpr const char* kUser = testing::kProxyUser;
constexpr const char* kPassword = testing::kProxyPassword;
constexpr const char* kPasswordInUrl = testing::kProxyPasswordInUrl;

// The backend by the name only the proxy knows, https when it speaks TLS.
std::string backend_base(const devbackend::DevBackend& backend) {
  const bool tls = backend.http_base_url().starts_with("https://");
  return std::string(tls ? "https://" : "http://") + kBackendName + ":" + std::to_string(backend.port());
}

// An agent on its own, without a browser or a display: enough for the link.
struct LoneAgent {
  devbackend::DevBackend backend;
  testing::TempDir dir{"korvane-proxy-e2e"};
  std::unique_ptr<testing::AgentProcess> agent;

  static devbackend::Options with_key(devbackend::Options o) {
    o.api_keys = {kApiKey};
    return o;
  }

  explicit LoneAgent(const std::string& http_proxy, const std::map<std::string, std::string>& more_env = {},
                     devbackend::Options options = {})
      : backend(with_key(std::move(options))) {
    backend.start();
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", dir.path().string()},
                                           {"API_KEY", kApiKey},
                                           {"API_BASE_URL", backend_base(backend)},
                                           {"HTTP_PROXY", http_proxy},
                                           {"KORVANE_SLEEP_SCALE", "0.05"},
                                           {"RABBITMQ_HOST", "127.0.0.1"},
                                           {"RABBITMQ_PORT", std::to_string(testing::closed_port())}};
    for (const auto& [k, v] : more_env) env[k] = v;
    agent = std::make_unique<testing::AgentProcess>(KORVANE_AGENT_EXE, dir.path(), env, "");
  }
  std::string output() const { return agent->out() + agent->err(); }
};

// wss through the tunnel: TLS runs end to end with the backend, which must
// show a certificate for its own name (sent as SNI), however the proxy is reached.
TEST(ThroughAProxy, TheSecureLinkIsVerifiedAgainstTheBackendsNameThroughTheTunnel) {
  NEED_TINYPROXY();
  testing::TinyProxy proxy(kUser, kPassword, {kBackendName});
  const struct {
    const char* name;
    std::vector<std::string> certificate_names;
    bool connects;
  } rows[] = {
      {"a certificate for the backend's name", {kBackendName}, true},
      {"a certificate for another name", {"elsewhere.proxy-test"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir certs("korvane-proxy-tls");
    devbackend::write_self_signed_certificate(certs.path() / "cert.pem", certs.path() / "key.pem",
                                              row.certificate_names);
    devbackend::Options options;
    options.tls_cert = certs.path() / "cert.pem";
    options.tls_key = certs.path() / "key.pem";
    const std::string via = std::string("http://") + kUser + ":" + kPasswordInUrl + "@127.0.0.1:" +
                            std::to_string(proxy.port());
    // The link is wss://: only the https proxy applies (the http one leads nowhere).
    LoneAgent a("http://127.0.0.1:1", {{"https_proxy", via}, {"SSL_CERT_FILE", (certs.path() / "cert.pem").string()}},
                options);
    if (row.connects) {
      EXPECT_TRUE(a.backend.wait_for_subscription(std::chrono::seconds(30))) << a.output();
      a.backend.close_link();
    }
    EXPECT_NE(a.agent->wait(std::chrono::seconds(60)), -1) << a.output();
    const std::string out = a.output();
    EXPECT_NE(out.find("Connecting to WebSocket at wss://" + std::string(kBackendName)), std::string::npos) << out;
    EXPECT_EQ(out.find("❌ Connection failed: tls handshake: ") != std::string::npos, !row.connects) << out;
    if (!row.connects) {
      EXPECT_FALSE(a.backend.wait_for_subscription(std::chrono::milliseconds(0)));
    }
  }
  EXPECT_NE(proxy.log().find(std::string("CONNECT ") + kBackendName + ":"), std::string::npos) << proxy.log();
}

TEST(ThroughAProxy, AWrongPasswordGivesTheProxysRefusalAndNoPasswordAnywhere) {
  NEED_TINYPROXY();
  testing::TinyProxy proxy(kUser, kPassword, {kBackendName});
  LoneAgent a(std::string("http://") + kUser + ":wrong-Pass@127.0.0.1:" + std::to_string(proxy.port()));
  const int status = a.agent->wait(std::chrono::seconds(60));
  const std::string out = a.output();
  // tinyproxy answers a failed login with 401, others with 407.
  const std::string line = "❌ Connection failed: proxy: the proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                           " refused CONNECT " + kBackendName + ":" + std::to_string(a.backend.port()) +
                           ": HTTP/1.0 401 Unauthorized";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(status, -1) << "the agent had to be killed:\n" << out;
  EXPECT_FALSE(a.backend.wait_for_subscription(std::chrono::milliseconds(0)));
  for (const char* secret : {kPassword, kPasswordInUrl, "wrong-Pass"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
  }
  EXPECT_EQ(out.find(std::string(kUser) + ":"), std::string::npos) << out;
}

TEST(ThroughAProxy, AProxyThatNeverAnswersConnectEndsTheAttemptWithinTheConnectLimit) {
  // Takes connections (the kernel completes them) and never reads a byte.
  int port = 0;
  const int silent = testing::loopback_listener(16, port);
  const auto start = std::chrono::steady_clock::now();
  LoneAgent a("http://127.0.0.1:" + std::to_string(port));
  const int status = a.agent->wait(std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  const std::string out = a.output();
  EXPECT_NE(out.find("❌ Connection failed: proxy: the proxy 127.0.0.1:" + std::to_string(port) +
                     " did not answer CONNECT " + kBackendName + ":" + std::to_string(a.backend.port()) +
                     " within 10 s"),
            std::string::npos)
      << out;
  EXPECT_NE(status, -1) << "the agent had to be killed:\n" << out;
  // The connect limit is 10 s; start-up and the exit pause come on top.
  EXPECT_LT(took, std::chrono::seconds(30)) << out;
}

// The proxy that carries the link dies, or stops answering, while the agent
// waits for requests: the agent notices within the idle time, says that the
// end may be the proxy's, and ends as after any lost link.
TEST(ThroughAProxy, AProxyThatDiesOrFallsSilentEndsTheLinkWithALineNamingIt) {
  NEED_TINYPROXY();
  const struct {
    const char* name;
    int signal;
    const char* line;  // after "WARNING - ", up to the proxy's address
  } rows[] = {
      {"killed", SIGKILL, "Connection closed by the server or the proxy 127.0.0.1:"},
      {"stopped", SIGSTOP, "Connection lost: nothing came from the server or the proxy 127.0.0.1:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TinyProxy proxy(kUser, kPassword, {kBackendName});
    LoneAgent a(std::string("http://") + kUser + ":" + kPasswordInUrl + "@127.0.0.1:" + std::to_string(proxy.port()),
                {{"KORVANE_LINK_IDLE_SECONDS", "1.5"}});
    ASSERT_TRUE(a.backend.wait_for_subscription(std::chrono::seconds(30))) << a.output();
    proxy.signal(row.signal);
    const int status = a.agent->wait(std::chrono::seconds(30));
    const std::string out = a.output();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("WARNING - ") + row.line + std::to_string(proxy.port())), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace korvane::link
