#pragma once
// The requests to stop that a console program receives, and the one signal
// a long-running agent must never die of.

#include <functional>

namespace korvane::platform {

/// A write to a closed pipe or socket (the agent's own standard output, a
/// step's socket) fails with an error, EPIPE (Python's BrokenPipeError),
/// instead of ending the whole process. Children start with the default
/// again. Nothing to do on Windows.
void ignore_broken_pipe();

/// A crash leaves no core file: one would hold the API key and every
/// password the process has read. Children inherit the limit. Nothing to do
/// on Windows, where the system's error reporting decides.
void forbid_core_dumps();

/// Numbers passed to the handler of watch_stop_requests.
enum StopRequest : int {
  interrupt_request = 2,  // Ctrl+C (SIGINT)
  hang_up_request = 1,    // closed terminal, logout (SIGHUP; Windows: the console's close, logoff, shutdown)
  terminate_request = 15, // kill, a service manager (SIGTERM; Windows: Ctrl+Break)
};

/// From now on every request to stop (SIGINT, SIGTERM and SIGHUP; on
/// Windows the console's Ctrl+C, Ctrl+Break, close, logoff and shutdown
/// events) calls `on_request` with its number (the POSIX signal number) on
/// a thread of the watcher's own, one request after another, for the rest of
/// the process's life; nothing ends the process by itself any more. Only
/// the first call installs the watcher.
void watch_stop_requests(std::function<void(int)> on_request);

}  // namespace korvane::platform
