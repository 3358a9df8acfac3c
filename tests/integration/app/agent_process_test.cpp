// The agent binary as users run it: key sources, printed lines, exit
// statuses, interrupts. The packaged variant is the same entry point built
// with the packaged switch on (korvane-desktop-packaged, built for tests).

#include "agent_process.hpp"
#include "devbackend/dev_backend.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using korvane::testing::AgentProcess;

namespace {

const fs::path kSourceTreeAgent = KORVANE_AGENT_EXE;
const fs::path kPackagedAgent = KORVANE_AGENT_PACKAGED_EXE;
const std::string kOptionKey = "option-key-ABCDEFGHIJKLMNOP";
const std::string kEnvKey = "environment-key-QRSTUVWXYZ";
const std::string kFileKey = "file-key-0123456789abcdef";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-agent-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (backend_) backend_->stop();
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> base_env() const {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.string()}, {"KORVANE_SLEEP_SCALE", "0.05"}};
  }
  korvane::devbackend::DevBackend& backend(std::vector<std::string> keys = {}) {
    backend_ = std::make_unique<korvane::devbackend::DevBackend>(korvane::devbackend::Options{.api_keys = keys});
    backend_->start();
    return *backend_;
  }
  /// No key may ever be shown in full.
  static void expect_keys_masked(const AgentProcess& agent) {
    for (const auto& key : {kOptionKey, kEnvKey, kFileKey}) {
      EXPECT_EQ(agent.out().find(key), std::string::npos) << key;
      EXPECT_EQ(agent.err().find(key), std::string::npos) << key;
    }
  }

  fs::path dir_;
  std::unique_ptr<korvane::devbackend::DevBackend> backend_;
};

TEST_F(AgentProcessTest, StartUpOutcomes) {
  struct Case {
    const char* name;
    fs::path exe;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    int status;
    std::vector<std::string> first_lines;  // standard output starts with these
    std::vector<std::string> mentions;     // found in stdout or stderr
  };
  const std::string dotenv_line = "Loading dotenv file: " + (kSourceTreeAgent.parent_path() / ".env.development").string();
  const std::vector<Case> cases = {
      {"help lists every option and setting",
       kSourceTreeAgent,
       {"--help"},
       {},
       "",
       0,
       {},
       {"--apikey", "API anahtarınızı girin", "--version", " API_BASE_URL ", " SELENIUM_HUB_URL", " CDN_BASE_URL ",
        "METRICS_PORT", "API_KEY", "RABBITMQ_PASSWORD", "JMETER_HOME", "KORVANE_DOWNLOAD_DIR"}},
      // Nothing is prepared before the version: no start-up line, no key asked for.
      {"version", kPackagedAgent, {"--version"}, {}, "", 0, {std::string("korvane-desktop ") + KORVANE_VERSION}, {}},
      {"option without value", kSourceTreeAgent, {"--apikey"}, {}, "", 2, {}, {"--apikey"}},
      {"packaged without any key",
       kPackagedAgent,
       {"--unknown", "ignored"},
       {},
       "",
       1,
       {"🖥️ Agent mode enabled - browsers will run in visible mode", "✅ Production settings applied successfully",
        "Environment loaded: True, Mode: production", "❌ API Key required!",
        "💡 Solution 1: Korvane-Desktop.exe --apikey YOUR_API_KEY",
        "💡 Solution 2: Create apikey.txt file and write your API key", "💡 Solution 3: Use Korvane-Launcher.bat"},
       {}},
      {"prompt meets end of input",
       kSourceTreeAgent,
       {},
       {},
       "",
       1,
       {"🖥️ Agent mode enabled - browsers will run in visible mode", dotenv_line,
        "Environment loaded: False, Mode: unknown"},
       {"Please enter your API key: ❌ API Key input error: EOF when reading a line",
        "💡 Please provide API key from command line: --apikey YOUR_KEY"}},
      {"configuration that cannot be built", kSourceTreeAgent, {"--apikey", kOptionKey}, {{"DEBUG", "maybe"}}, "", 1,
       {}, {"DEBUG", "validation error"}},
      {"empty option counts as none",
       kSourceTreeAgent,
       {"--apikey="},
       {{"API_KEY", kEnvKey}, {"ENVIRONMENT", "staging"}},
       "",
       0,
       {"🖥️ Agent mode enabled - browsers will run in visible mode", dotenv_line,
        "Environment loaded: False, Mode: staging", "🔍 Debug: Starting desktop agent...",
        "🔍 Debug: Backend URL: None", "🔍 Debug: Attempting WebSocket connection...",
        "❌ Debug: WebSocket connection failed", "🔍 Debug: Cleaning up...", "Press Enter to exit..."},
       {"🔍 Debug: API Key: environm..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base_env();
    env.insert(c.env.begin(), c.env.end());
    AgentProcess agent(c.exe, dir_, env, c.input, c.args);
    EXPECT_EQ(agent.wait(), c.status) << agent.out() << agent.err();
    const auto lines = lines_of(agent.out());
    ASSERT_GE(lines.size(), c.first_lines.size()) << agent.out();
    for (std::size_t i = 0; i < c.first_lines.size(); ++i) EXPECT_EQ(lines[i], c.first_lines[i]);
    for (const auto& m : c.mentions) {
      EXPECT_TRUE(agent.out().find(m) != std::string::npos || agent.err().find(m) != std::string::npos)
          << m << "\n" << agent.out() << agent.err();
    }
    expect_keys_masked(agent);
    EXPECT_FALSE(fs::exists(dir_ / "apikey.txt"));
  }
}

TEST_F(AgentProcessTest, OptionKeyWinsAndLeavesTheKeyFileAlone) {
  auto& server = backend({kOptionKey});
  std::ofstream(dir_ / "apikey.txt") << kFileKey;
  auto env = base_env();
  env["API_KEY"] = kEnvKey;
  env["API_BASE_URL"] = server.http_base_url();
  AgentProcess agent(kSourceTreeAgent, dir_, env, "", {"--apikey", kOptionKey});
  ASSERT_TRUE(server.wait_for_subscription(std::chrono::seconds(30))) << agent.err();
  server.close_link(true);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(server.frames("CONNECT").at(0).header("apikey"), kOptionKey);
  EXPECT_EQ(read_file(dir_ / "apikey.txt"), kFileKey);
  EXPECT_EQ(agent.out().find("API Key loaded"), std::string::npos);
  for (const char* line : {"✅ Debug: WebSocket connected successfully",
                           "🚀 Korvane Desktop ready! Waiting for requests. Press Ctrl+C to quit.",
                           "🔍 Debug: Cleaning up..."}) {
    EXPECT_NE(agent.out().find(line), std::string::npos) << line;
  }
  EXPECT_NE(agent.err().find("Subscribed to /topic/message/option-k..."), std::string::npos);
  expect_keys_masked(agent);
}

// Every local user can read a process's argument list: once the agent has
// read the key from it, the key is no longer there, in either spelling.
TEST_F(AgentProcessTest, TheOptionsKeyLeavesTheArgumentListOnceRead) {
  for (const auto& args : {std::vector<std::string>{"--apikey", kOptionKey}, {"--apikey=" + kOptionKey}}) {
    SCOPED_TRACE(args.size());
    auto& server = backend({kOptionKey});
    auto env = base_env();
    env["API_BASE_URL"] = server.http_base_url();
    AgentProcess agent(kSourceTreeAgent, dir_, env, "", args);
    ASSERT_TRUE(server.wait_for_subscription(std::chrono::seconds(30))) << agent.err();
    const std::string cmdline = read_file("/proc/" + std::to_string(agent.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("--apikey"), std::string::npos) << "the option itself stays";
    EXPECT_EQ(cmdline.find("option-key"), std::string::npos) << cmdline;
    EXPECT_EQ(server.frames("CONNECT").at(0).header("apikey"), kOptionKey) << "the key read is the whole key";
    server.close_link(true);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
  }
}

TEST_F(AgentProcessTest, PromptedKeyIsStoredOwnerOnlyAndAnEmptyAnswerEndsTheStart) {
  auto& server = backend();
  auto env = base_env();
  env["API_BASE_URL"] = server.http_base_url();
  {
    AgentProcess agent(kSourceTreeAgent, dir_, env, "  " + kFileKey + "  \n");
    ASSERT_TRUE(server.wait_for_subscription(std::chrono::seconds(30))) << agent.err();
    server.close_link(true);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_EQ(read_file(dir_ / "apikey.txt"), kFileKey);
    EXPECT_EQ(fs::status(dir_ / "apikey.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(server.frames("CONNECT").at(0).header("apikey"), kFileKey);
    expect_keys_masked(agent);
  }
  fs::remove(dir_ / "apikey.txt");
  {
    AgentProcess agent(kSourceTreeAgent, dir_, env, "\n");
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_NE(agent.out().find("Please enter your API key: ❌ API Key not found!"), std::string::npos) << agent.out();
    EXPECT_EQ(read_file(dir_ / "apikey.txt"), "");
  }
  {
    AgentProcess agent(kSourceTreeAgent, dir_, env, "");
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_NE(agent.out().find("✅ API Key loaded from apikey.txt: ...\n❌ API Key not found!"), std::string::npos)
        << agent.out();
  }
  EXPECT_EQ(server.links_opened(), 1) << "only the run with a key connected";
}

TEST_F(AgentProcessTest, PackagedKeyFileLoseItsLineEndAndTheWindowClosesByItself) {
  auto& server = backend({kFileKey});
  std::ofstream(dir_ / "apikey.txt") << kFileKey << "\r\n";
  auto env = base_env();
  env["API_BASE_URL"] = server.http_base_url();
  AgentProcess agent(kPackagedAgent, dir_, env, "");
  ASSERT_TRUE(server.wait_for_subscription(std::chrono::seconds(30))) << agent.err();
  server.close_link(false);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_NE(agent.out().find("✅ API Key loaded from apikey.txt: file-key...\n"), std::string::npos) << agent.out();
  EXPECT_NE(agent.out().find("👋 Application finished. Window will close in 3 seconds...\n"), std::string::npos);
  EXPECT_NE(agent.err().find("WARNING - Connection closed by the server."), std::string::npos);
  expect_keys_masked(agent);
}

// A backend that stops answering without closing (a hung process, a laptop's
// vanished network, a NAT that forgot the flow) is found by the pings: first
// a quiet but healthy backend keeps the link over several idle times, then a
// silent one ends it and the agent cleans up as when the link is closed.
TEST_F(AgentProcessTest, SilentBackendEndsTheLinkAfterTheIdleTimeAndTheAgentCleansUp) {
  auto& server = backend();
  auto env = base_env();
  env["API_BASE_URL"] = server.http_base_url();
  env["KORVANE_LINK_IDLE_SECONDS"] = "1.5";  // below the idle limit's floor: as set
  AgentProcess agent(kSourceTreeAgent, dir_, env, "", {"--apikey", kOptionKey});
  ASSERT_TRUE(server.wait_for_subscription(std::chrono::seconds(30))) << agent.err();
  ASSERT_TRUE(server.wait_until([](const auto& b) { return b.pings_received() >= 4; }, std::chrono::seconds(60)));
  EXPECT_EQ(server.links_closed(), 0) << agent.err();

  server.silence_link();
  EXPECT_EQ(agent.wait(std::chrono::seconds(60)), 0) << agent.out() << agent.err();
  EXPECT_NE(agent.err().find("WARNING - Connection lost: nothing came from the server for 1.5 seconds, not even an "
                             "answer to a ping."),
            std::string::npos)
      << agent.err();
  EXPECT_NE(agent.out().find("🔍 Debug: Cleaning up..."), std::string::npos) << agent.out();
  EXPECT_EQ(agent.err().find("Connection closed by the server."), std::string::npos);
  EXPECT_EQ(agent.err().find("Disconnecting..."), std::string::npos);
  EXPECT_EQ(server.links_opened(), 1);
  expect_keys_masked(agent);
}

// An idle agent on a server that agrees heart-beats as standard STOMP
// servers do (the backend's CONNECTED asks for them; the agent's CONNECT
// offers 10000,10000, so 10 s is agreed) stays connected past three
// intervals: the server's own heart-beats are no reason to stay silent.
// At scale 1, as the server's clock is not scaled.
TEST_F(AgentProcessTest, AnIdleAgentKeepsTheAgreedHeartBeatAndStaysConnected) {
  auto& server = backend();
  server.set_heart_beat(std::chrono::milliseconds(1000));
  auto env = base_env();
  env["API_BASE_URL"] = server.http_base_url();
  env["KORVANE_SLEEP_SCALE"] = "1";
  AgentProcess agent(kSourceTreeAgent, dir_, env, "", {"--apikey", kOptionKey});
  ASSERT_TRUE(server.wait_for_subscription(std::chrono::seconds(30))) << agent.err();
  std::this_thread::sleep_for(std::chrono::seconds(32));
  EXPECT_EQ(server.links_timed_out(), 0) << agent.err();
  EXPECT_EQ(server.links_closed(), 0) << agent.err();
  EXPECT_GE(server.heart_beats_received(), 3);
  EXPECT_EQ(agent.err().find("Connection closed by the server."), std::string::npos) << agent.err();
  server.close_link(true);
  EXPECT_EQ(agent.wait(std::chrono::seconds(30)), 0) << agent.out() << agent.err();
  EXPECT_EQ(server.links_opened(), 1);
}

// Ctrl+C, SIGTERM (a service manager) and SIGHUP (a closed terminal) all
// get the same clean-up.
TEST_F(AgentProcessTest, InterruptWhileWaitingEndsNormallyAndDuringConnectEndsInterrupted) {
  auto& server = backend();
  auto env = base_env();
  env["API_BASE_URL"] = server.http_base_url();
  int stopped = 0;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    AgentProcess agent(kPackagedAgent, dir_, env, "", {"--apikey", kOptionKey});
    ASSERT_TRUE(agent.wait_for("🚀 Korvane Desktop ready!"));
    agent.signal(sig);
    EXPECT_EQ(agent.wait(), 0) << agent.out() << agent.err();
    // The clean-up closes the WebSocket with a close frame, not by ending TCP.
    ++stopped;
    EXPECT_TRUE(server.wait_until([&](const auto& b) { return b.links_closed() == stopped; }, std::chrono::seconds(10)));
    EXPECT_EQ(server.close_frames_received(), stopped);
    EXPECT_NE(agent.out().find("Press Ctrl+C to quit.\n\n👋 Shutting down...\n🔍 Debug: Cleaning up...\n👋 Application "
                               "finished."),
              std::string::npos)
        << agent.out();
  }
  server.set_connect_reply(korvane::devbackend::ConnectReply::never);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    AgentProcess agent(kPackagedAgent, dir_, env, "", {"--apikey", kOptionKey});
    ASSERT_TRUE(agent.wait_for("Sending CONNECT frame"));
    agent.signal(sig);
    EXPECT_EQ(agent.wait(), 128 + sig) << agent.out() << agent.err();
    EXPECT_NE(agent.out().find("🔍 Debug: Attempting WebSocket connection...\n🔍 Debug: Cleaning up...\n👋 Application"),
              std::string::npos)
        << agent.out();
    EXPECT_EQ(agent.out().find("👋 Shutting down..."), std::string::npos);
    EXPECT_EQ(agent.err().find("❌ Connection failed"), std::string::npos);
    expect_keys_masked(agent);
  }
}

// Nobody reads the agent's standard output any more (a closed terminal, a
// pipe whose reader ended): its lines are lost, the agent is not.
TEST_F(AgentProcessTest, AnUnreadStandardOutputLosesTheLinesButNotTheAgent) {
  auto& server = backend();
  auto env = base_env();
  env["API_BASE_URL"] = server.http_base_url();
  AgentProcess agent(kPackagedAgent, dir_, env, "", {"--apikey", kOptionKey}, /*output_unread=*/true);
  ASSERT_TRUE(server.wait_for_subscription(std::chrono::seconds(30))) << agent.err();
  server.close_link(false);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_NE(agent.err().find("Connection closed by the server."), std::string::npos) << agent.err();
}

TEST_F(AgentProcessTest, SourceTreeLoadsTheNamedDotenvBesideTheExecutable) {
  const std::string name = "spine-test-" + std::to_string(::getpid());
  const fs::path file = kSourceTreeAgent.parent_path() / (".env." + name);
  std::ofstream(file) << "ENVIRONMENT=testing\nAPI_BASE_URL=http://127.0.0.1:1\n";
  auto env = base_env();
  env["ENV"] = name;
  AgentProcess agent(kSourceTreeAgent, dir_, env, "", {"--apikey", kOptionKey});
  const int status = agent.wait();
  fs::remove(file);
  EXPECT_EQ(status, 0);
  EXPECT_NE(agent.out().find("Loading dotenv file: " + file.string() + "\nEnvironment loaded: True, Mode: testing\n"),
            std::string::npos)
      << agent.out();
  EXPECT_NE(agent.out().find("🔍 Debug: Backend URL: http://127.0.0.1:1\n"), std::string::npos);
}

}  // namespace
