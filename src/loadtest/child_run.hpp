#pragma once
// Runs an outside program to its end with both outputs captured and a time
// limit. The program gets its own process group: when the limit expires the
// whole group is killed, so nothing it started keeps running after the step
// that started it has ended.

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::loadtest {

struct ChildOutput {
  /// The exit status, or minus the signal number when a signal ended it.
  int exit_code = 0;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

/// The program could not be found (the file does not exist).
class ProgramNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The limit expired; the program and its process group have been stopped.
class ChildTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Starts command[0] directly (no shell) with command[1..] as its arguments
/// and standard input from /dev/null, reads both outputs while it runs and
/// waits for it. Throws ProgramNotFound, ChildTimeout, or std::system_error
/// when the program cannot be started.
ChildOutput run_child(const std::vector<std::string>& command, std::chrono::milliseconds limit);

}  // namespace korvane::loadtest
