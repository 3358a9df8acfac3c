#include "platform/process.hpp"

#include "platform/environment.hpp"
#include "platform/text.hpp"

#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#else
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

extern char** environ;
#endif

namespace korvane::platform {
using Clock = std::chrono::steady_clock;

#ifdef _WIN32

namespace {

struct Tree {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
};

struct Trees {
  std::mutex mutex;
  std::map<ProcessId, Tree> by_leader;
  /// Trees that run_captured owns and closes itself; listed so that an
  /// immediate end stops them too.
  std::map<ProcessId, HANDLE> captured_jobs;
  bool closed = false;  // the process is ending: nothing starts any more
};

Trees& trees() {
  static auto* t = new Trees();  // never destroyed: trees may be stopped at exit
  return *t;
}

[[noreturn]] void refuse_new_tree() {
  throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                          "the process is ending: no program starts any more");
}

[[noreturn]] void fail_last(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// One argument quoted the way the C runtime's command-line parser reads it
// back: backslashes are literal except before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& a : arguments) append_quoted(line, widen(a));
  return line;
}

// A child's environment block: the process's without its secrets, PATH
// replaced when given.
std::wstring environment_block(const std::optional<std::string>& search_path,
                               const std::vector<EnvironmentEntry>& overrides) {
  std::wstring block;
  for (const auto& [name, value] : child_environment(search_path, overrides)) {
    block += widen(name) + L"=" + widen(value);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

HANDLE inheritable(HANDLE h) {
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

HANDLE open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// A job that kills every member once its last handle closes, so nothing the
// child started outlives the tree.
HANDLE new_kill_on_close_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) fail_last("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Starts the program suspended, puts it into a new job and lets it run.
// Only the three given handles are inherited.
Tree spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
           const std::optional<std::string>& search_path, HANDLE in, HANDLE out, HANDLE err,
           const std::vector<EnvironmentEntry>& overrides = {}) {
  std::error_code ec;
  if (!std::filesystem::exists(program, ec))
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path_to_utf8(program));
  HANDLE handles[3] = {in, out, err};
  const DWORD handle_count = out == err ? 2 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) fail_last("InitializeProcThreadAttributeList");
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, handle_count * sizeof(HANDLE),
                            nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring line = command_line(program, arguments);
  std::wstring env = environment_block(search_path, overrides);
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                     EXTENDED_STARTUPINFO_PRESENT,
                                 env.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) throw std::system_error(static_cast<int>(error), std::system_category(), "cannot start " + path_to_utf8(program));
  HANDLE job = nullptr;
  try {
    job = new_kill_on_close_job();
  } catch (...) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    throw;
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const DWORD e = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    throw std::system_error(static_cast<int>(e), std::system_category(), "AssignProcessToJobObject");
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return Tree{pi.hProcess, job};
}

int exit_code_of(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

}  // namespace

ProcessId start_tree(const TreeOptions& options) {
  const auto duplicate = [](DWORD which) {
    HANDLE h = INVALID_HANDLE_VALUE;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &h, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    return h;
  };
  HANDLE in = options.inherit_streams ? duplicate(STD_INPUT_HANDLE) : open_null(GENERIC_READ);
  HANDLE out = INVALID_HANDLE_VALUE;
  if (options.inherit_streams) {
    out = duplicate(STD_OUTPUT_HANDLE);
  } else if (options.output_file.empty()) {
    out = open_null(GENERIC_WRITE);
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out = CreateFileW(options.output_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    throw std::system_error(static_cast<int>(e), std::system_category(), "cannot open the child's streams");
  }
  // Started and listed under one lock, so stop_all_trees sees every tree
  // or closes the door before it starts.
  auto& t = trees();
  std::lock_guard lock(t.mutex);
  Tree tree;
  try {
    if (t.closed) refuse_new_tree();
    tree = spawn(options.program, options.arguments, options.search_path, in, out, out, options.environment);
  } catch (...) {
    CloseHandle(in);
    CloseHandle(out);
    throw;
  }
  CloseHandle(in);
  CloseHandle(out);
  const auto id = static_cast<ProcessId>(GetProcessId(tree.process));
  t.by_leader[id] = tree;
  return id;
}

std::optional<int> try_reap(ProcessId leader) {
  auto& t = trees();
  std::lock_guard lock(t.mutex);
  const auto it = t.by_leader.find(leader);
  if (it == t.by_leader.end()) return -1;
  if (WaitForSingleObject(it->second.process, 0) != WAIT_OBJECT_0) return std::nullopt;
  const int code = exit_code_of(it->second.process);
  CloseHandle(it->second.process);
  // Closing the job ends whatever the leader left running.
  CloseHandle(it->second.job);
  t.by_leader.erase(it);
  return code;
}

int reap(ProcessId leader) {
  HANDLE process = nullptr;
  {
    auto& t = trees();
    std::lock_guard lock(t.mutex);
    const auto it = t.by_leader.find(leader);
    if (it == t.by_leader.end()) return -1;
    DuplicateHandle(GetCurrentProcess(), it->second.process, GetCurrentProcess(), &process, SYNCHRONIZE, FALSE, 0);
  }
  if (process) {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
  return try_reap(leader).value_or(-1);
}

void signal_tree(ProcessId leader, StopSignal) {
  auto& t = trees();
  std::lock_guard lock(t.mutex);
  if (const auto it = t.by_leader.find(leader); it != t.by_leader.end()) TerminateJobObject(it->second.job, 1);
}

bool process_exists(ProcessId pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

ProcessId current_process_id() { return static_cast<ProcessId>(GetCurrentProcessId()); }

namespace {

// Closes the door and ends every listed tree; a console program has no
// polite request, so there is nothing to wait for before terminating.
std::vector<ProcessId> terminate_listed() {
  auto& t = trees();
  std::lock_guard lock(t.mutex);
  t.closed = true;
  std::vector<ProcessId> leaders;
  for (const auto& [id, tree] : t.by_leader) {
    TerminateJobObject(tree.job, 1);
    leaders.push_back(id);
  }
  for (const auto& [id, job] : t.captured_jobs) {
    TerminateJobObject(job, 1);
    leaders.push_back(id);
  }
  return leaders;
}

void wait_gone(const std::vector<ProcessId>& leaders, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (const auto id : leaders) {
    while (process_exists(id) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void stop_all_trees(std::chrono::milliseconds grace) { wait_gone(terminate_listed(), grace); }

void kill_all_trees() { wait_gone(terminate_listed(), std::chrono::seconds(2)); }

bool new_trees_refused() {
  auto& t = trees();
  std::lock_guard lock(t.mutex);
  return t.closed;
}

void guard_trees_after_exit() {}

void release_tree_guard() {}

namespace {

// Moves what the pipe holds into `into` without blocking; false once every
// writer has closed it.
bool drain(HANDLE pipe, std::string& into) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char buf[65536];
    DWORD n = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) return false;
    into.append(buf, n);
  }
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  if (command.empty()) throw std::invalid_argument("no program to run");
  const auto deadline = Clock::now() + limit;
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, nullptr, 0)) fail_last("CreatePipe");
  if (!CreatePipe(&err_read, &err_write, nullptr, 0)) {
    const DWORD e = GetLastError();
    CloseHandle(out_read);
    CloseHandle(out_write);
    throw std::system_error(static_cast<int>(e), std::system_category(), "CreatePipe");
  }
  HANDLE in = open_null(GENERIC_READ);
  Tree tree;
  ProcessId id = -1;
  {
    auto& t = trees();
    std::lock_guard lock(t.mutex);
    try {
      if (t.closed) refuse_new_tree();
      tree = spawn(path_from_utf8(command.front()), std::vector<std::string>(command.begin() + 1, command.end()),
                   std::nullopt, in, inheritable(out_write), inheritable(err_write));
    } catch (...) {
      for (HANDLE h : {in, out_read, out_write, err_read, err_write}) CloseHandle(h);
      throw;
    }
    id = static_cast<ProcessId>(GetProcessId(tree.process));
    t.captured_jobs[id] = tree.job;
  }
  for (HANDLE h : {in, out_write, err_write}) CloseHandle(h);

  CapturedRun result;
  bool out_open = true, err_open = true;
  // Both pipes are emptied in turn, so a child that fills one while we wait
  // on the other never blocks.
  while (out_open || err_open || WaitForSingleObject(tree.process, 0) == WAIT_TIMEOUT) {
    if (out_open) out_open = drain(out_read, result.out);
    if (err_open) err_open = drain(err_read, result.err);
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    WaitForSingleObject(tree.process, 5);
  }
  if (result.timed_out) TerminateJobObject(tree.job, 1);
  WaitForSingleObject(tree.process, INFINITE);
  result.exit_code = exit_code_of(tree.process);
  {
    auto& t = trees();
    std::lock_guard lock(t.mutex);
    t.captured_jobs.erase(id);
  }
  for (HANDLE h : {out_read, err_read, tree.process, tree.job}) CloseHandle(h);
  return result;
}

#else

namespace {

int exit_code_of(int native_status) {
  if (WIFEXITED(native_status)) return WEXITSTATUS(native_status);
  if (WIFSIGNALED(native_status)) return -WTERMSIG(native_status);
  return native_status;
}

// Every process group this process started and has not reaped, and the
// watcher that kills them should this process die first.
struct Known {
  std::mutex mutex;
  std::set<ProcessId> groups;
  bool closed = false;  // the process is ending: nothing starts any more
  int guard_pipe = -1;  // write end; the watcher reads the other
  pid_t guard_pid = -1;
};

Known& known() {
  static auto* k = new Known();  // never destroyed: trees may be stopped at exit
  return *k;
}

// One record per change: +group started, -group reaped, 0 nothing left to
// guard. A record is far shorter than PIPE_BUF, so it is written whole.
void tell_guard(const Known& k, std::int64_t record) {
  if (k.guard_pipe < 0) return;
  while (::write(k.guard_pipe, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void refuse_new_tree() {
  throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                          "the process is ending: no program starts any more");
}

// Starts a tree and lists it under one lock, so that stop_all_trees either
// sees it or has closed the door before it started: a driver started by a
// run while the process ends can no longer slip past the stop. `start`
// returns the new leader, or a negative id when nothing started.
template <class Start>
ProcessId start_listed(Start&& start) {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  if (k.closed) refuse_new_tree();
  const ProcessId leader = start();
  if (leader > 0) {
    k.groups.insert(leader);
    tell_guard(k, leader);
  }
  return leader;
}

void forget(ProcessId leader) {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  if (k.groups.erase(leader) > 0) tell_guard(k, -leader);
}

// Closes the door, signals every listed group and waits until their leaders
// have ended (or the time is up); the groups are then killed whole, since a
// browser may outlive its driver by a moment.
void end_listed(int first_signal, std::chrono::milliseconds limit) {
  std::set<ProcessId> groups;
  {
    auto& k = known();
    std::lock_guard lock(k.mutex);
    k.closed = true;
    groups = k.groups;
  }
  for (const auto g : groups) {
    ::kill(-static_cast<pid_t>(g), first_signal);
    ::kill(static_cast<pid_t>(g), first_signal);  // in case the leader left its group
  }
  const auto deadline = Clock::now() + limit;
  for (const auto g : groups) {
    while (process_exists(g) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto g : groups) {
    ::kill(-static_cast<pid_t>(g), SIGKILL);
    ::kill(static_cast<pid_t>(g), SIGKILL);
  }
}

// Closes every descriptor above the standard three except `keep`.
void close_descriptors_except(int keep) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
#else
  for (int fd = 3; fd < 65536; ++fd)
    if (fd != keep) ::close(fd);
#endif
}

// Where posix_spawn cannot close descriptors for the child, they are marked
// close-on-exec instead; the agent never executes a program itself, so the
// mark costs it nothing.
[[maybe_unused]] void mark_descriptors_close_on_exec() {
  for (int fd = 3; fd < 65536; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The watcher's whole life, in a forked copy of this process: only calls
// that are safe after fork() in a threaded process, and no allocation. It
// ends when every write end of its pipe is closed, that is when this
// process has ended however it ended, and then ends what was left running.
[[noreturn]] void guard_trees(int in) {
  ::setsid();  // out of the terminal's and the agent's process group
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the agent's stays open here: not its output (a reader of it
  // would wait for this process too), not its sockets.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  close_descriptors_except(in);

  static std::int64_t groups[1024];
  std::size_t count = 0;
  for (;;) {
    std::int64_t record = 0;
    const ssize_t n = ::read(in, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record == 0) {
      count = 0;
    } else if (record > 0) {
      if (count < std::size(groups)) groups[count++] = record;
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        if (groups[i] == -record) {
          groups[i] = groups[--count];
          break;
        }
      }
    }
  }
  if (count > 0) {
    for (std::size_t i = 0; i < count; ++i) ::kill(-static_cast<pid_t>(groups[i]), SIGTERM);
    timespec pause{1, 0};
    while (::nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
    for (std::size_t i = 0; i < count; ++i) ::kill(-static_cast<pid_t>(groups[i]), SIGKILL);
  }
  ::_exit(0);
}

}  // namespace

ProcessId start_tree(const TreeOptions& options) {
  std::vector<std::string> args{options.program.string()};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string out = options.output_file.empty() ? std::string("/dev/null") : options.output_file.string();
  if (!options.inherit_streams) {
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Nothing of the agent's beyond the standard streams reaches the child:
  // a driver holding the backend's socket would keep the link open for a
  // dead agent.
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (options.inherit_streams) {
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&files, fd);
  }
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
#else
  mark_descriptors_close_on_exec();
#endif
  // Its own process group, so that a child which will not stop can be
  // killed together with everything it started.
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts as a program expects to, whatever the starting thread
  // had: no signal blocked (a blocked SIGTERM would leave only SIGKILL to
  // stop it) and SIGPIPE at its default (the agent ignores it, and an
  // ignored signal stays ignored across exec).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  for (const auto& [name, value] : child_environment(options.search_path, options.environment)) env_entries.push_back(name + "=" + value);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** child_env = envp.data();
  struct Release {
    posix_spawn_file_actions_t& files;
    posix_spawnattr_t& attr;
    ~Release() {
      posix_spawn_file_actions_destroy(&files);
      posix_spawnattr_destroy(&attr);
    }
  } release{files, attr};
  return start_listed([&] {
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &files, &attr, argv.data(), child_env);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot run " + options.program.string());
    return static_cast<ProcessId>(pid);
  });
}

std::optional<int> try_reap(ProcessId leader) {
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(leader), &status, WNOHANG);
  if (r == leader) {
    forget(leader);
    return exit_code_of(status);
  }
  if (r < 0 && errno == ECHILD) {
    forget(leader);
    return -1;
  }
  return std::nullopt;
}

int reap(ProcessId leader) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(static_cast<pid_t>(leader), &status, 0);
    if (r == leader) {
      forget(leader);
      return exit_code_of(status);
    }
    if (r < 0 && errno != EINTR) {
      forget(leader);
      return -1;
    }
  }
}

void signal_tree(ProcessId leader, StopSignal how) {
  ::kill(-static_cast<pid_t>(leader), how == StopSignal::kill ? SIGKILL : SIGTERM);
}

bool process_exists(ProcessId pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
#ifdef __linux__
  // A zombie still answers kill(); its state in /proc says it has ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size()) return line[paren + 2] != 'Z';
  }
#endif
  return true;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

void stop_all_trees(std::chrono::milliseconds grace) { end_listed(SIGTERM, grace); }

void kill_all_trees() { end_listed(SIGKILL, std::chrono::seconds(2)); }

bool new_trees_refused() {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  return k.closed;
}

void guard_trees_after_exit() {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  if (k.guard_pid > 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;  // no guard; the orderly ends still stop every tree
  for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) guard_trees(fds[0]);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  k.guard_pipe = fds[1];
  k.guard_pid = pid;
  for (const auto g : k.groups) tell_guard(k, g);
}

void release_tree_guard() {
  int pipe_end = -1;
  pid_t pid = -1;
  {
    auto& k = known();
    std::lock_guard lock(k.mutex);
    // Once the trees were stopped, whatever is listed has been ended: the
    // watcher has nothing left to do and ends at once.
    if (k.closed) tell_guard(k, 0);
    std::swap(pipe_end, k.guard_pipe);
    std::swap(pid, k.guard_pid);
  }
  if (pipe_end >= 0) ::close(pipe_end);
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {

namespace bp = boost::process;
namespace asio = boost::asio;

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
    // As start_tree does: no blocked signal, SIGPIPE back to its default.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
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

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  if (command.empty()) throw std::invalid_argument("no program to run");
  const std::filesystem::path program = command.front();
  std::error_code ec;
  if (!std::filesystem::exists(program, ec))
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), program.string());

  const auto deadline = Clock::now() + limit;
  asio::io_context io;
  bp::async_pipe out_pipe(io), err_pipe(io);
  CapturedRun result;
  std::error_code start_error;
  bp::environment child_env;
  for (const auto& [name, value] : child_environment(std::nullopt)) child_env[name] = value;
  bp::child child;
  start_listed([&] {
    child = bp::child(bp::exe = program.string(),
                      bp::args = std::vector<std::string>(command.begin() + 1, command.end()), bp::std_in < bp::null,
                      bp::std_out > out_pipe, bp::std_err > err_pipe, child_env, OwnProcessGroup{},
                      bp::error(start_error));
    return start_error ? ProcessId{-1} : static_cast<ProcessId>(child.id());
  });
  // Boost.Process reaps the child itself; it leaves the list on every way out.
  struct Forget {
    ProcessId leader;
    ~Forget() {
      if (leader > 0) forget(leader);
    }
  } forget_child{start_error ? ProcessId{-1} : static_cast<ProcessId>(child.id())};
  if (start_error) {
    if (start_error.value() == ENOENT)
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), program.string());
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
    result.timed_out = true;
    return result;
  }
  child.wait();
  result.exit_code = exit_code_of(child.native_exit_code());
  return result;
}

#endif

}  // namespace korvane::platform
