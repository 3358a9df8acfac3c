#pragma once
// Child processes that are stopped together with everything they started:
// on POSIX the child leads a process group of its own, on Windows it runs in
// a job object that kills its members when the job is closed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::platform {

using ProcessId = std::int64_t;

struct TreeOptions {
  std::filesystem::path program;
  /// The arguments after the program's own name.
  std::vector<std::string> arguments;
  /// Standard output and error are appended here; empty discards them.
  /// Standard input is always empty.
  std::filesystem::path output_file;
  /// Replaces PATH in the child's environment; the rest is inherited.
  std::optional<std::string> search_path;
  /// Further variables set in the child's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  /// The child shares this process's standard streams instead (output_file
  /// is then ignored).
  bool inherit_streams = false;
};

/// Starts a process tree. Throws std::system_error when it cannot start.
ProcessId start_tree(const TreeOptions& options);

/// The exit code of a tree's leader once it has ended (and forgets it; on
/// POSIX, minus the signal that ended it), nothing while it runs. A leader
/// this process does not know counts as ended (code -1).
std::optional<int> try_reap(ProcessId leader);

/// Waits for a tree's leader to end and returns its exit code as try_reap does.
int reap(ProcessId leader);

enum class StopSignal {
  /// Asks politely (SIGTERM). Windows has no such request for a console
  /// program: there it is the same as kill.
  terminate,
  kill,
};
/// Signals every process of the tree; the leader still has to be reaped.
void signal_tree(ProcessId leader, StopSignal how);

/// True while a process with this id exists and has not ended (a zombie
/// awaiting its parent counts as ended).
bool process_exists(ProcessId pid);

/// The id of the calling process.
ProcessId current_process_id();

struct CapturedRun {
  /// The exit status, or minus the signal number when a signal ended it.
  int exit_code = 0;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
  /// The limit expired; the tree has been killed and the outputs are partial.
  bool timed_out = false;
};

/// Every tree that start_tree or run_captured starts is known to the process
/// until it is reaped. This ends them all: each is asked to terminate, and
/// what is still running after `grace` is killed. From then on no tree
/// starts any more (start_tree and run_captured throw std::system_error with
/// std::errc::operation_canceled): a run that is still going while the
/// process ends must not leave a new driver behind it. Leaders are not
/// reaped here; their owners still reap them.
void stop_all_trees(std::chrono::milliseconds grace);

/// Kills every known tree at once and waits (briefly) until their leaders
/// are gone; no tree starts any more. For an immediate end of the process.
void kill_all_trees();

/// True once stop_all_trees or kill_all_trees has closed the door: the
/// process is ending, and work that would only start a program (a driver
/// download, for one) need not begin or go on.
bool new_trees_refused();

/// Makes sure no tree outlives this process, however it ends (a crash or
/// SIGKILL included). POSIX: a small watcher process, forked now and in a
/// session of its own, learns of every tree as it starts and ends, and kills
/// those still listed once this process has gone. Windows needs nothing:
/// each tree's job object dies with the last handle to it, which is this
/// process's. Call it early, while the process is still small (the watcher
/// keeps a copy of the memory it had then); calling it again does nothing.
void guard_trees_after_exit();

/// Ends the watcher of guard_trees_after_exit and reaps it, at a normal end
/// of the process after the trees have been stopped.
void release_tree_guard();

/// Runs command[0] directly (no shell) with command[1..] as its arguments,
/// empty standard input, both outputs captured, as a tree of its own, to its
/// end or until `limit` (then the whole tree is killed). The agent's own
/// descriptors and handles are not inherited. Throws std::system_error when
/// it cannot start (std::errc::no_such_file_or_directory when the program
/// does not exist).
CapturedRun run_captured(const std::vector<std::string>& command, std::chrono::milliseconds limit);

}  // namespace korvane::platform
