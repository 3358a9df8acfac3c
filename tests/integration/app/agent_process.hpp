#pragma once
// The agent as a child process: its own working directory, an environment
// built from scratch, standard input from a given text, standard output and
// standard error captured in files (or standard output a pipe nobody reads).
// The child is always waited for.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvane::testing {

class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& exe, const std::filesystem::path& cwd,
               const std::map<std::string, std::string>& env, const std::string& input,
               const std::vector<std::string>& args = {}, bool output_unread = false)
      : dir_(cwd) {
    std::ofstream(dir_ / ".stdin") << input;
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // A sanitizer build's agent runs under the same rules as the test
    // (suppressions included), whatever environment the test gives it.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name); value && !env.contains(name))
        env_text.push_back(std::string(name) + "=" + value);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, (dir_ / ".stdin").c_str(), O_RDONLY, 0);
    int unread[2] = {-1, -1};
    if (output_unread && ::pipe(unread) == 0) {
      // Both ends close here once the child has its copy: every write to
      // its standard output then meets a pipe without a reader.
      posix_spawn_file_actions_adddup2(&actions, unread[1], 1);
      posix_spawn_file_actions_addclose(&actions, unread[0]);
      posix_spawn_file_actions_addclose(&actions, unread[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, (dir_ / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (const int fd : unread)
      if (fd >= 0) ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot start " + exe.string());
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  std::string out() const { return read(".stdout"); }
  std::string err() const { return read(".stderr"); }

  /// Waits until standard output or standard error holds `needle`.
  bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(needle) != std::string::npos || err().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  /// The exit status (128 + signal when killed by one); -1 when it had to be killed.
  int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  std::string read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace korvane::testing
