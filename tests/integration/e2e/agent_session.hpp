#pragma once
// One end-to-end session: the reference backend in-process on a free port,
// serving the demo pages, and the real agent binary as a child process
// pointed at it (and at the fixture broker), in its own working directory.
// The agent is always stopped and waited for, whatever the test does.
//
// The agent's start-up always switches agent mode on, so its browser is a
// visible Chromium: every session gets an Xvfb display of its own.

#include "devbackend/dev_backend.hpp"
#include "support/ports.hpp"
#include "integration/app/agent_process.hpp"
#include "support/chromium_support.hpp"
#include "support/rabbitmq_support.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

inline constexpr const char* kApiKey = "e2e-agent-key-7d41c09b";

class AgentSession {
 public:
  /// Starts the backend and the agent and waits until the agent has
  /// subscribed. `pipeline_loaded()` tells whether this build plugs the
  /// execution pipeline into the agent.
  /// Without `with_broker` the agent's broker variables name a loopback port
  /// where nobody listens, so every publication fails at once.
  /// `pages_dir` is what the backend serves under "/pages/" (the demo pages by default).
  /// In `extra_env` values, "{backend_port}" stands for the backend's port.
  explicit AgentSession(bool with_broker = false, std::map<std::string, std::string> extra_env = {},
                        std::filesystem::path pages_dir = {}, std::vector<std::string> args = {})
      : dir_("korvane-e2e") {
    devbackend::Options options;
    options.api_keys = {kApiKey};
    options.pages_dir = pages_dir.empty() ? testing::source_dir() / "examples" / "demo" / "pages" : pages_dir;
    backend_ = std::make_unique<devbackend::DevBackend>(options);
    backend_->start();

    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", dir_.path().string()},
                                           {"DISPLAY", display().display()},
                                           {"API_KEY", kApiKey},
                                           {"API_BASE_URL", backend_->http_base_url()},
                                           {"CDN_BASE_URL", backend_->cdn_base_url()},
                                           {"GEMINI_API_BASE_URL", backend_->http_base_url()},
                                           {"KORVANE_SLEEP_SCALE", "0.05"},
                                           {"RABBITMQ_HOST", "127.0.0.1"},
                                           {"RABBITMQ_PORT", std::to_string(with_broker ? broker_port() : korvane::testing::closed_port())},
                                           {"RABBITMQ_USERNAME", "guest"},
                                           {"RABBITMQ_PASSWORD", "guest"}};
    // "{backend_port}" in a value stands for the backend's port, known only now.
    for (auto& [k, v] : extra_env) {
      for (auto at = v.find("{backend_port}"); at != std::string::npos; at = v.find("{backend_port}"))
        v.replace(at, 14, std::to_string(backend_->port()));
      env[k] = v;
    }
    agent_ = std::make_unique<testing::AgentProcess>(KORVANE_AGENT_EXE, dir_.path(), env, "", args);
    subscribed_ = backend_->wait_for_subscription(60s);
  }

  ~AgentSession() {
    // Close the link first so the agent can end on its own; the process
    // object kills and reaps it if it does not.
    if (agent_ && !finished_) {
      backend_->close_link();
      agent_->wait(20s);
    }
    agent_.reset();
    backend_->stop();
  }

  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  bool subscribed() const { return subscribed_; }
  bool pipeline_loaded() const { return output().find("Could not import TestExecutionService") == std::string::npos; }

  devbackend::DevBackend& backend() { return *backend_; }
  std::string page(const std::string& name = "signup.html") const {
    return backend_->http_base_url() + "/pages/" + name;
  }

  void push(const Json& message) { backend_->push_message(message); }
  pid_t agent_pid() const { return agent_->pid(); }

  /// Standard output and standard error of the agent so far.
  std::string output() const { return agent_->out() + agent_->err(); }
  /// The agent process itself (signals, standard output alone, exit status).
  testing::AgentProcess& process() { return *agent_; }
  bool wait_for_output(const std::string& needle, std::chrono::seconds limit = 60s) const {
    return agent_->wait_for(needle, limit);
  }
  std::size_t count_in_output(const std::string& needle) const {
    const std::string text = output();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  /// Run-level records whose suiteRuntimeId is not yet known: filter by scheduler id.
  std::vector<Json> logs_of_scheduler(std::int64_t scheduler_id) const {
    std::vector<Json> out;
    for (auto& r : backend_->test_logs())
      if (r.value("testSchedulerId", Json()) == scheduler_id) out.push_back(r);
    return out;
  }
  std::vector<Json> details_of_run(const std::string& suite_runtime_id) const {
    std::vector<Json> out;
    for (auto& r : backend_->test_log_details())
      if (r.value("suiteRuntimeId", Json()) == suite_runtime_id) out.push_back(r);
    return out;
  }

  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 90s) const {
    return backend_->wait_until([&](const devbackend::DevBackend&) { return pred(); }, limit);
  }

  /// Waits until nothing new has reached the backend for `quiet` (a run that
  /// was not supposed to happen would have posted by then).
  void settle(std::chrono::milliseconds quiet = 3s) const {
    auto count = [&] { return backend_->rest_requests().size() + backend_->frames().size(); };
    auto last = count();
    auto since = std::chrono::steady_clock::now();
    const auto end = since + 60s;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      const auto now = count();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        return;
      }
    }
  }

  /// Closes the link and returns the agent's exit status.
  int finish() {
    backend_->close_link();
    return wait_end();
  }

  /// Waits for the agent to end by itself (a signal, a crash, a closed link)
  /// and returns its exit status (128 + the signal when one ended it).
  int wait_end() {
    finished_ = true;
    return agent_->wait(60s);
  }

  /// The agent's HOME and working directory; every process it starts
  /// inherits that HOME.
  const std::filesystem::path& home() const { return dir_.path(); }

  static int broker_port() {
    static const int port = testing::rabbitmq_test_port();
    return port;
  }

 private:
  static const testing::XvfbDisplay& display() {
    static testing::XvfbDisplay xvfb;  // stopped when the test program ends
    return xvfb;
  }

  testing::TempDir dir_;
  std::unique_ptr<devbackend::DevBackend> backend_;
  std::unique_ptr<testing::AgentProcess> agent_;
  bool subscribed_ = false;
  bool finished_ = false;
};

/// The statuses of run-level records, in order.
inline std::vector<std::string> statuses(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (auto& r : records) out.push_back(r.value("status", std::string()));
  return out;
}

/// Broker log records of one user taken from "log_queue"; records of other
/// users (other tests on the same broker) are left out.
inline std::vector<Json> broker_logs_of(const std::string& user) {
  std::vector<Json> out;
  for (const auto& body : testing::drain_queue(AgentSession::broker_port(), "log_queue")) {
    auto j = Json::parse(body, nullptr, false);
    if (!j.is_discarded() && j.value("username", Json()) == user) out.push_back(j);
  }
  return out;
}

}  // namespace korvane::e2e
