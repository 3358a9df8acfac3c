#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korvane::platform::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls until `done` holds or the time is up.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Starts the helper in "tree" mode and returns the leader and grandchild.
std::pair<ProcessId, ProcessId> start_driver_like(const fs::path& pid_file) {
  TreeOptions options;
  options.program = test_child();
  options.arguments = {"tree", pid_file.string()};
  const ProcessId leader = start_tree(options);
  EXPECT_TRUE(eventually([&] { return fs::exists(pid_file); })) << "the grandchild was never started";
  const ProcessId grandchild = std::stoll(read_file(pid_file));
  return {leader, grandchild};
}

}  // namespace

TEST(ProcessTree, StoppingTheLeaderEndsEverythingItStarted) {
  for (const auto how : {StopSignal::terminate, StopSignal::kill}) {
    SCOPED_TRACE(how == StopSignal::kill ? "kill" : "terminate");
    ScratchDir dir;
    const auto [leader, grandchild] = start_driver_like(dir.path() / "grandchild.pid");
    ASSERT_TRUE(process_exists(grandchild));
    EXPECT_FALSE(try_reap(leader).has_value()) << "the leader ended on its own";

    signal_tree(leader, how);
    reap(leader);
    EXPECT_TRUE(eventually([&] { return !process_exists(grandchild); })) << "the grandchild outlived its tree";
    EXPECT_FALSE(process_exists(leader));
  }
}

TEST(ProcessTree, OutputGoesToTheLogFileAndPathIsReplacedForTheChildOnly) {
  ScratchDir dir;
  const fs::path log = dir.path() / "driver.log";
  write_file(log, "earlier\n");
  const auto own_path = get_env("PATH");
  TreeOptions options;
  options.program = test_child();
  options.arguments = {"env", "PATH"};
  options.output_file = log;
  options.search_path = "/only/for/the/child";
  const ProcessId leader = start_tree(options);
  EXPECT_EQ(reap(leader), 0);
  EXPECT_EQ(read_file(log), "earlier\n/only/for/the/child");  // appended, not replaced
  EXPECT_EQ(get_env("PATH"), own_path);
}

// A driver's own variables (WebKit's accessibility switches) reach the
// child only, replacing a value of the same name.
TEST(ProcessTree, FurtherVariablesAreSetForTheChildOnly) {
  ScratchDir dir;
  set_env("KORVANE_TEST_REPLACED", "agent's");
  TreeOptions options;
  options.program = test_child();
  options.arguments = {"env", "KORVANE_TEST_REPLACED", "KORVANE_TEST_ADDED"};
  options.output_file = dir.path() / "env.out";
  options.environment = {{"KORVANE_TEST_REPLACED", "child's"}, {"KORVANE_TEST_ADDED", "1"}};
  EXPECT_EQ(reap(start_tree(options)), 0);
  EXPECT_EQ(read_file(options.output_file), "child's,1");
  EXPECT_EQ(get_env("KORVANE_TEST_REPLACED"), "agent's");
  EXPECT_FALSE(get_env("KORVANE_TEST_ADDED"));
  unset_env("KORVANE_TEST_REPLACED");
}

// Drivers, browsers and JMeter never get the agent's secrets: its API key,
// the broker password, the model key, and anything named like a secret.
TEST(ProcessTree, ChildrenGetTheEnvironmentWithoutTheAgentsSecrets) {
  const struct {
    const char* name;
    const char* value;
    const char* child_sees;
  } vars[] = {
      {"API_KEY", "agent-key", "-"},          {"RABBITMQ_PASSWORD", "broker", "-"},
      {"GEMINI_API_KEY", "model", "-"},       {"JWT_SECRET_KEY", "jwt", "-"},
      {"KORVANE_TEST_TOKEN", "t", "-"},       {"korvane_test_secret", "s", "-"},
      {"KORVANE_TEST_KEYBOARD", "kb", "kb"},  {"KORVANE_TEST_PASSWORD_HINT", "h", "h"},
      // A proxy stays known to the browser, its password does not.
      {"HTTPS_PROXY", "http://alice:s%40cr@t@proxy.corp:3128", "http://proxy.corp:3128"},
      {"http_proxy", "bob@10.0.0.1:8080/", "10.0.0.1:8080/"},
      // Any *_PROXY; not all_proxy, which Windows takes for ALL_PROXY below.
      {"FTP_PROXY", "carol:pa/ss?w#1@proxy.corp:3128", "proxy.corp:3128"},
      {"ALL_PROXY", "socks5h://proxy.corp:1080", "socks5h://proxy.corp:1080"},
      {"NO_PROXY", "localhost;.corp@x", "localhost;.corp@x"},
  };
  std::vector<std::string> command = {test_child().string(), "env"};
  std::string expected;
  for (const auto& v : vars) {
    set_env(v.name, v.value);
    command.emplace_back(v.name);
    expected += std::string(expected.empty() ? "" : ",") + v.child_sees;
  }
  ScratchDir dir;
  TreeOptions options;
  options.program = test_child();
  options.arguments.assign(command.begin() + 1, command.end());
  options.output_file = dir.path() / "env.out";
  EXPECT_EQ(reap(start_tree(options)), 0);
  EXPECT_EQ(read_file(options.output_file), expected) << "start_tree";
  EXPECT_EQ(run_captured(command, 30s).out, expected) << "run_captured";
  EXPECT_EQ(get_env("API_KEY"), "agent-key") << "the agent's own environment keeps them";
  for (const auto& v : vars) unset_env(v.name);
}

TEST(ProcessTree, AProgramThatCannotStartIsAnError) {
  ScratchDir dir;
  TreeOptions options;
  options.program = dir.path() / "absent";
  EXPECT_THROW(start_tree(options), std::system_error);
}

TEST(ProcessTree, UnknownLeadersCountAsEnded) { EXPECT_EQ(try_reap(999'999'999), -1); }

#ifndef _WIN32
// A child gets the standard streams and nothing else of the agent's (its
// sockets above all), and starts with no signal blocked and SIGPIPE at its
// default, whatever the starting thread had (the agent ignores SIGPIPE).
TEST(ProcessTree, ChildrenStartCleanWhateverTheAgentHolds) {
  ScratchDir dir;
  const int inheritable_file = ::open("/dev/null", O_RDONLY);
  const int inheritable_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable_file, 0);
  ASSERT_GE(inheritable_socket, 0);
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &before);
  struct sigaction ignore {}, pipe_before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &pipe_before);

  const fs::path log = dir.path() / "tree.out";
  TreeOptions options;
  options.program = test_child();
  options.arguments = {"inherited"};
  options.output_file = log;
  const struct {
    const char* how;
    std::function<std::string()> run;
  } starts[] = {
      {"start_tree", [&] { return reap(start_tree(options)) == 0 ? read_file(log) : std::string("failed"); }},
      {"run_captured", [&] { return run_captured({test_child().string(), "inherited"}, 30s).out; }},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.how);
    EXPECT_EQ(start.run(), "fds=0 blocked=0 pipe_ignored=0");
  }

  sigaction(SIGPIPE, &pipe_before, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(inheritable_socket);
  ::close(inheritable_file);
}

// However the process ends, a crash included, its watcher ends every tree
// it left running. The crash happens in a child process of the test.
TEST(ProcessTreeDeathTest, TreesDieWithTheProcessThatStartedThem) {
  ScratchDir dir;
  const fs::path pid_file = dir.path() / "grandchild.pid";
  EXPECT_EXIT(
      {
        guard_trees_after_exit();
        start_driver_like(pid_file);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  ASSERT_TRUE(fs::exists(pid_file));
  const ProcessId grandchild = std::stoll(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return !process_exists(grandchild); })) << "the tree outlived the crash";
}

// Once every tree is stopped, none starts any more: a run still going while
// the process ends cannot leave a new driver behind.
TEST(ProcessTreeDeathTest, NoTreeStartsOnceAllWereStopped) {
  ScratchDir dir;
  const fs::path pid_file = dir.path() / "grandchild.pid";
  EXPECT_EXIT(
      {
        start_driver_like(pid_file);
        stop_all_trees(5s);
        TreeOptions options;
        options.program = test_child();
        options.arguments = {"sleep"};
        try {
          start_tree(options);
        } catch (const std::system_error& e) {
          std::_Exit(e.code() == std::errc::operation_canceled ? 0 : 2);
        }
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  const ProcessId grandchild = std::stoll(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return !process_exists(grandchild); })) << "a tree outlived the stop";
}
#endif

TEST(CapturedRun, CollectsBothOutputsAndTheExitCode) {
  const auto run = run_captured({test_child().string(), "outputs"}, 30s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "to out");
  EXPECT_EQ(run.err, "to err");
}

TEST(CapturedRun, TheLimitEndsTheWholeTree) {
  ScratchDir dir;
  const fs::path pid_file = dir.path() / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  // Long enough for the child to start its grandchild and name it on a
  // loaded machine (wine's process start alone took over 1.5 s there).
  const auto run = run_captured({test_child().string(), "tree", pid_file.string()}, 5s);
  EXPECT_TRUE(run.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(fs::exists(pid_file));
  const ProcessId grandchild = std::stoll(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return !process_exists(grandchild); })) << "the grandchild outlived the limit";
}

TEST(CapturedRun, AMissingProgramSaysSo) {
  ScratchDir dir;
  try {
    run_captured({(dir.path() / "absent").string()}, 5s);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace korvane::platform::test
