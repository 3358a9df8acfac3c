// A stand-in for a driver program in the platform tests.
//   tree <pid file>   starts a grandchild (mode "sleep") the way a driver
//                     starts its browser, writes the grandchild's id to the
//                     file, then sleeps
//   sleep             sleeps a minute
//   env <name>...     prints the variables' values, comma-separated ("-"
//                     for one that is undefined, nothing for a single one)
//   outputs           "to out" on standard output, "to err" on standard
//                     error, exit code 3
//   inherited         what it was given beyond its arguments: "fds=N
//                     blocked=B pipe_ignored=P", the descriptors open above
//                     the standard three, whether SIGTERM is blocked and
//                     whether SIGPIPE is ignored (all 0 on Windows)
//   elevated          "1" when it runs with the system's highest rights, else "0"
// The grandchild is started with the plain system call on purpose: it must
// land in the child's own group or job, as a browser does.

#include "platform/environment.hpp"
#include "platform/ownership.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
extern char** environ;
#endif

namespace {

long long start_grandchild() {
  const auto self = korvane::platform::program_location();
#ifdef _WIN32
  std::wstring line = L"\"" + self.wstring() + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long long>(pi.dwProcessId);
#else
  const std::string path = self.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("sleep"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode == "tree" && argc > 2) {
    const long long grandchild = start_grandchild();
    if (grandchild < 0) return 2;
    {
      std::ofstream out(std::string(argv[2]) + ".tmp");
      out << grandchild;
    }
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);  // seen whole or not at all
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode == "env" && argc > 2) {
    std::string out;
    for (int i = 2; i < argc; ++i) {
      const auto value = korvane::platform::get_env(argv[i]);
      if (i > 2) out += ",";
      out += value ? *value : (argc > 3 ? "-" : "");
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (mode == "inherited") {
    int fds = 0, blocked = 0, pipe_ignored = 0;
#ifndef _WIN32
    for (int fd = 3; fd < 1024; ++fd) fds += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGTERM);
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    pipe_ignored = pipe_action.sa_handler == SIG_IGN ? 1 : 0;
#endif
    std::printf("fds=%d blocked=%d pipe_ignored=%d", fds, blocked, pipe_ignored);
    return 0;
  }
  if (mode == "elevated") {
    std::fputs(korvane::platform::process_is_elevated() ? "1" : "0", stdout);
    return 0;
  }
  if (mode == "outputs") {
    std::fputs("to out", stdout);
    std::fputs("to err", stderr);
    return 3;
  }
  return 1;
}
