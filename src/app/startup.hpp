#pragma once
// Start-up of the agent process: environment, configuration, logging, the
// API key, the execution services, then the application's life cycle.

#include "app/desktop_app.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {

/// The whole process: returns the exit status (0 after the life cycle, 1 for
/// a start-up failure, 2 for a bad command line, 128 + the signal's number
/// when a request to stop ended the connection attempt: 130 for Ctrl+C). A
/// second request to stop, or one during clean-up, ends the process at once
/// with that status after stopping every child process.
int run_agent(int argc, char** argv, RunMode mode);

/// A printed line on standard output, flushed at once (log records go to
/// standard error and must not overtake it).
void say(std::string_view line);

/// The directory that holds the running executable.
std::filesystem::path base_directory();

/// The exit pause of the mode: a scaled 3 s wait (packaged) or "Press Enter".
void exit_pause(RunMode mode);

}  // namespace korvane::app
