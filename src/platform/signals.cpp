#include "platform/signals.hpp"

#include <mutex>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace korvane::platform {

namespace {

std::function<void(int)>& stop_handler() {
  static auto* handler = new std::function<void(int)>();  // never destroyed: the watcher outlives main
  return *handler;
}

}  // namespace

#ifdef _WIN32

void ignore_broken_pipe() {}

void forbid_core_dumps() {}

namespace {

std::mutex& one_at_a_time() {
  static auto* m = new std::mutex();
  return *m;
}

// Runs on a thread the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
  int request = 0;
  switch (event) {
    case CTRL_C_EVENT: request = interrupt_request; break;
    case CTRL_BREAK_EVENT: request = terminate_request; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: request = hang_up_request; break;
    default: return FALSE;
  }
  {
    std::lock_guard lock(one_at_a_time());
    stop_handler()(request);
  }
  // The system ends the process as soon as this returns from a close,
  // logoff or shutdown event: hold it here so the clean-up can run (the
  // system still ends it after its own time limit).
  if (request == hang_up_request) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void watch_stop_requests(std::function<void(int)> on_request) {
  static std::once_flag once;
  std::call_once(once, [&] {
    stop_handler() = std::move(on_request);
    SetConsoleCtrlHandler(on_console_event, TRUE);
  });
}

#else

void ignore_broken_pipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

void forbid_core_dumps() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

namespace {

int g_wake_write = -1;

// Only what is safe in a signal handler: one byte down the pipe.
extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const auto written = ::write(g_wake_write, &byte, 1);
  errno = saved;
}

}  // namespace

void watch_stop_requests(std::function<void(int)> on_request) {
  static std::once_flag once;
  std::call_once(once, [&] {
    int fds[2];
    if (::pipe(fds) != 0) return;
    for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A flood of signals must never block the handler.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_wake_write = fds[1];
    stop_handler() = std::move(on_request);
    const int wake_read = fds[0];
    std::thread([wake_read] {
      // This thread takes no signal itself: the handlers run on the others.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(wake_read, &byte, 1);
        if (n == 1) stop_handler()(byte);
        else if (n < 0 && errno == EINTR) continue;
        else return;
      }
    }).detach();
    struct sigaction request {};
    request.sa_handler = on_stop_signal;
    sigemptyset(&request.sa_mask);
    request.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &request, nullptr);
  });
}

#endif

}  // namespace korvane::platform
