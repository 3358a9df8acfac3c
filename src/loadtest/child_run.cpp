#include "loadtest/child_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

namespace korvane::loadtest {
namespace {

namespace bp = boost::process;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Puts the child into a process group of its own (both sides set it, so the
// group exists whichever of them runs first), and keeps the agent's own
// descriptors (sockets, files) out of it: everything above the three standard
// streams is marked close-on-exec. Marking rather than closing leaves the
// launcher's own close-on-exec error pipe working. Must come after the
// stream redirections.
struct OwnProcessGroup : bp::extend::handler {
  template <class Executor>
  void on_exec_setup(Executor&) const {
    ::setpgid(0, 0);
#ifdef CLOSE_RANGE_CLOEXEC
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#else
    for (int fd = 3, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last && fd < 65536; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
#endif
  }
  template <class Executor>
  void on_success(Executor& exec) const {
    ::setpgid(exec.pid, exec.pid);  // fails harmlessly once the child has exec'd
  }
};

int exit_code_of(int native_status) {
  if (WIFEXITED(native_status)) return WEXITSTATUS(native_status);
  if (WIFSIGNALED(native_status)) return -WTERMSIG(native_status);
  return native_status;
}

}  // namespace

ChildOutput run_child(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  if (command.empty()) throw std::invalid_argument("no program to run");
  const std::filesystem::path program = command.front();
  std::error_code ec;
  if (!std::filesystem::exists(program, ec)) throw ProgramNotFound("No such file or directory: " + program.string());

  const auto deadline = Clock::now() + limit;
  asio::io_context io;
  bp::async_pipe out_pipe(io), err_pipe(io);
  ChildOutput result;
  std::error_code start_error;
  bp::child child(bp::exe = program.string(),
                  bp::args = std::vector<std::string>(command.begin() + 1, command.end()), bp::std_in < bp::null,
                  bp::std_out > out_pipe, bp::std_err > err_pipe, OwnProcessGroup{},
                  bp::error(start_error));
  if (start_error) {
    if (start_error.value() == ENOENT) throw ProgramNotFound("No such file or directory: " + program.string());
    throw std::system_error(start_error, "cannot start " + program.string());
  }
  const pid_t group = child.id();

  // Both streams are read at once, so a child that fills one pipe while we
  // wait on the other never blocks.
  int open_streams = 2;
  const auto read_all = [&](bp::async_pipe& pipe, std::string& into) {
    asio::async_read(pipe, asio::dynamic_buffer(into), [&](const boost::system::error_code&, std::size_t) {
      --open_streams;
    });
  };
  read_all(out_pipe, result.out);
  read_all(err_pipe, result.err);
  io.run_until(deadline);

  bool timed_out = open_streams > 0;
  // The streams can close before the process ends (it may close them itself).
  while (!timed_out && child.running()) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (timed_out) {
    ::kill(-group, SIGKILL);
    ::kill(group, SIGKILL);  // in case it left its group
    boost::system::error_code ignored;
    out_pipe.close(ignored);
    err_pipe.close(ignored);
    io.restart();
    io.run();
    child.wait();
    throw ChildTimeout("the program did not end within " + std::to_string(limit.count()) + " ms");
  }
  child.wait();
  result.exit_code = exit_code_of(child.native_exit_code());
  return result;
}

}  // namespace korvane::loadtest
