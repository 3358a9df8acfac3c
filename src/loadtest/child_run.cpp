/*
 * Wraps the platform's captured run and translates its outcome: a missing program and an expired
 * limit become exceptions of their own, a finished run becomes a ChildOutput.
 */
#include "loadtest/child_run.hpp"

#include "platform/process.hpp"

#include <system_error>

namespace korvane::loadtest {

ChildOutput run_child(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  if (command.empty()) throw std::invalid_argument("no program to run");
  platform::CapturedRun run;
  try {
    run = platform::run_captured(command, limit);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory)
      throw ProgramNotFound("No such file or directory: " + command.front());
    throw;
  }
  // Checked before the result is built, so output captured up to the limit is dropped.
  if (run.timed_out) throw ChildTimeout("the program did not end within " + std::to_string(limit.count()) + " ms");
  return ChildOutput{run.exit_code, std::move(run.out), std::move(run.err)};
}

}  // namespace korvane::loadtest
