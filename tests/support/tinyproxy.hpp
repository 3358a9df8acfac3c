#pragma once
// A real HTTP proxy for tests: Debian's tinyproxy on a free loopback port,
// with Basic authentication, started in a mount namespace of its own whose
// /etc/hosts maps made-up names to 127.0.0.1. Those names resolve on the
// proxy and nowhere else, so a client that reaches them went through it.
// Needs root (unshare -m, mount --bind); available() says whether it can run.

#include "support/ports.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvane::testing {

// The account the proxy tests log in with, and the backend's name that only
// the proxy resolves. tinyproxy takes passwords of letters, digits, ".", "_"
// and "-" only; the dot is written encoded in the proxy's address, so the
// agent must decode it before use.
inline constexpr const char* kProxyBackendName = "korvane-backend.proxy-test";
inline constexpr const char* kProxyUser = "tester";
inline constexpr const char* kProxyPassword = "pr0xy.Pass_7";
inline constexpr const char* kProxyPasswordInUrl = "pr0xy%2EPass_7";

#define NEED_TINYPROXY()                                                                  \
  if (!::korvane::testing::TinyProxy::available()) {                                      \
    GTEST_SKIP() << "needs root and tinyproxy (scripts/install-deps.sh: tinyproxy-bin)"; \
  }

class TinyProxy {
 public:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

  static bool available() { return ::geteuid() == 0 && ::access(kProgram, X_OK) == 0 && ::access("/usr/bin/unshare", X_OK) == 0; }

  TinyProxy(const std::string& user, const std::string& password, const std::vector<std::string>& names)
      : dir_(std::filesystem::temp_directory_path() / ("korvane-tinyproxy-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter()++))) {
    std::filesystem::create_directories(dir_);
    {
      std::ifstream system_hosts("/etc/hosts");
      std::ofstream hosts(dir_ / "hosts");
      hosts << system_hosts.rdbuf() << "\n";
      for (const auto& name : names) hosts << "127.0.0.1 " << name << "\n";
    }
    // The port is bound by tinyproxy, not here: one that another test took
    // in between makes it exit, and a fresh port is tried.
    for (int attempt = 1;; ++attempt) {
      port_ = unused_port();
      if (start(user, password)) return;
      if (attempt == 3) throw std::runtime_error("tinyproxy did not start: " + read("stdout") + read("tinyproxy.log"));
    }
  }
  ~TinyProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);  // a proxy a test stopped must run to end
      ::kill(pid_, SIGTERM);
      // A SIGTERM taken just before tinyproxy enters its wait for
      // connections is only looked at when one comes: it is then killed.
      int status = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  /// Signals the proxy: SIGSTOP leaves its connections open and silent,
  /// SIGKILL drops them all at once.
  void signal(int sig) const { ::kill(pid_, sig); }
  /// What the proxy logged: every CONNECT and request line it served.
  std::string log() const { return read("tinyproxy.log"); }

 private:
  // Starts tinyproxy on port_; false when it exited (its port was taken).
  bool start(const std::string& user, const std::string& password) {
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port_ << "\n"
                                           << "Listen 127.0.0.1\n"
                                           << "Timeout 60\n"
                                           << "MaxClients 100\n"
                                           << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
                                           << "LogLevel Connect\n"
                                           << "Allow 127.0.0.1\n"
                                           << "BasicAuth " << user << " " << password << "\n"
                                           << "DisableViaHeader Yes\n";
    const std::string hosts = (dir_ / "hosts").string(), conf = (dir_ / "tinyproxy.conf").string();
    std::vector<std::string> args{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                  "mount --bind \"$1\" /etc/hosts && exec " + std::string(kProgram) + " -d -c \"$2\"",
                                  "sh", hosts, conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string out = (dir_ / "stdout").string();
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    char* no_env[] = {nullptr};
    const int rc = ::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), no_env);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
    // Ready once the port takes connections while tinyproxy still runs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("tinyproxy did not start: " + read("stdout"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  bool accepts() const { return loopback_port_accepts(port_); }
  std::string read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvane::testing
