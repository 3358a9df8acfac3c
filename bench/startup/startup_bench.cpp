// Start-up cost of the agent: time from process start to "Subscribed to"
// against the reference backend on loopback, next to the cost of starting a
// trivial process in the same run (the baseline), and the resident memory of
// the connected agent after it has idled for a while.
//
//   build/bench/startup_bench [runs] [idle-seconds]

#include "devbackend/dev_backend.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Holds a process and the read end of its standard error. Whoever receives one passes it to
// finish, which reaps the process and closes the descriptor.
struct Child {
  pid_t pid = -1;
  int err_fd = -1;
};

// Starts exe by its path, without a PATH search, and with env as its entire environment. Standard
// input and output go to /dev/null; standard error goes into the pipe whose read end is returned.
Child spawn(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These arrays point into the strings of argv_text and env, so argv_text is filled completely
  // first; growing it later could move the strings.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + exe);
  }
  // The parent also gives up its write end here. While it stayed open, read_until would never see
  // end of file and would block after the child had exited.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.err_fd = fds[0];
  return c;
}

/// Reads the child's standard error until `needle` shows up; false at its end.
bool read_until(int fd, const std::string& needle) {
  // All output is kept, so a needle split over two reads, such as "Subscri" and "bed to", is still
  // found.
  std::string seen;
  char buf[4096];
  while (true) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(needle) != std::string::npos) return true;
  }
}

/// How many distinct shared libraries the process has mapped.
int shared_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // A library is mapped in several segments, one line each; cutting the line at the path and
    // using a set counts it once.
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) names.insert(line.substr(slash));
  }
  return static_cast<int>(names.size());
}

// For a line "VmRSS:   20480 kB" the label's six characters are cut off, and stol skips the blanks
// and stops at the unit, giving 20480. Returns -1 if no such line can be read.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Blocks until the process has ended. A child that has already exited keeps its pid until waitpid
// collects it, so the signal cannot reach an unrelated process.
void finish(Child& c) {
  ::kill(c.pid, SIGINT);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.err_fd);
}

// Takes a copy because sorting reorders it, and needs at least one value; seven values give index
// 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 7;
  const int idle_seconds = argc > 2 ? std::stoi(argv[2]) : 10;
  const std::string agent = KORVANE_AGENT_EXE;

  korvane::devbackend::DevBackend backend;
  backend.start();
  // The backend must be started before this, since its base URL goes into the environment.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "KORVANE_SLEEP_SCALE=0.01",
                                        "API_KEY=bench-key-0123456789",
                                        "API_BASE_URL=" + backend.http_base_url()};

  std::vector<double> baseline_ms, startup_ms;
  for (int i = 0; i < runs; ++i) {
    // Baseline: starting a trivial process and seeing its standard error close.
    auto t0 = Clock::now();
    Child trivial = spawn("/bin/true", {}, env);
    // The needle is a byte that /bin/true does not print, so the call returns at end of file, when
    // the process has exited.
    read_until(trivial.err_fd, "\x01");
    // The time is taken before finish, so signalling and reaping stay out of the baseline.
    baseline_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    finish(trivial);

    t0 = Clock::now();
    Child c = spawn(agent, {}, env);
    if (!read_until(c.err_fd, "Subscribed to")) {
      std::fprintf(stderr, "the agent ended before subscribing\n");
      return 1;
    }
    startup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Each agent is ended before the next one starts; only the last is kept running for the idle
    // measurement.
    if (i + 1 < runs) finish(c);
    else {
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      // Both /proc readings need the live process, so they come before finish. The value is in
      // KiB, and 20480 prints as 20.0 MiB.
      const long rss = rss_kib(c.pid);
      std::printf("resident memory after %d s connected and idle: %.1f MiB (target < 25 MiB)\n", idle_seconds,
                  static_cast<double>(rss) / 1024.0);
      std::printf("shared libraries mapped: %d\n", shared_libraries(c.pid));
      finish(c);
    }
  }
  const double base = median(baseline_ms), start = median(startup_ms);
  std::printf("process start to \"Subscribed to\": median %.1f ms over %d runs (target < 60 ms)\n", start, runs);
  std::printf("baseline (start of /bin/true): median %.2f ms; ratio %.1fx\n", base, start / base);
  backend.stop();
  return 0;
}
