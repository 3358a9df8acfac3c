#pragma once
// Checks shared by the end-to-end tests: unique user names, the records of a
// run as the backend keeps them, and the driver programs the agent starts.

#include "integration/e2e/agent_session.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

namespace korvane::e2e {

/// A user name no other test (or earlier run of this one) uses.
inline std::string unique_user(const std::string& stem) {
  static int n = 0;
  return "e2e-" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

#define START_SESSION(session)                                              \
  ASSERT_TRUE((session).subscribed()) << (session).output();                \
  if (!(session).pipeline_loaded()) {                                       \
    GTEST_SKIP() << "this agent build runs without the execution pipeline"; \
  }

/// Whether a step record's "testStepId" names `step_id`: scripts pass step
/// ids as text, and the backend keeps what it received.
inline bool is_step(const Json& detail, std::int64_t step_id) {
  const Json& id = detail["testStepId"];
  return id.is_number() ? id.get<std::int64_t>() == step_id
                        : id.is_string() && id.get<std::string>() == std::to_string(step_id);
}

inline bool has_step(const std::vector<Json>& details, std::int64_t step_id, const std::string& status) {
  for (const auto& d : details)
    if (is_step(d, step_id) && d.value("status", std::string()) == status) return true;
  return false;
}

/// A run's step records, one a line, for a failure message: a failed step's
/// own log says why far sooner than the agent's whole output.
inline std::string step_lines(const std::vector<Json>& details) {
  std::string out;
  for (const auto& d : details)
    out += d.value("testStepId", Json()).dump() + " " + d.value("status", std::string()) + ": " +
           d.value("log", std::string()) + "\n";
  return out;
}

inline std::string suite_run_of(const std::vector<Json>& records) {
  return records.empty() ? std::string() : records.front().value("suiteRuntimeId", std::string());
}

/// The text of a process's file under /proc ("" when it cannot be read). A
/// process can end between the open and the read; /proc then answers ESRCH,
/// which libstdc++'s file buffer throws from inside a stream-buffer iterator.
inline std::string proc_text(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

/// Process ids of running (not zombie) processes whose command line holds `needle`.
inline std::set<pid_t> live_processes(const std::string& needle) {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (proc_text(pid, "cmdline").find(needle) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z')
      out.insert(pid);
  }
  return out;
}

/// Parent and process group of a process; {0, 0} when it is gone.
struct ProcessIds {
  pid_t parent = 0;
  pid_t group = 0;
};

inline ProcessIds process_ids(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  ProcessIds ids;
  rest >> state >> ids.parent >> ids.group;
  return ids;
}

/// Children of `parent` among `pids`.
inline std::set<pid_t> children_of(pid_t parent, const std::set<pid_t>& pids) {
  std::set<pid_t> out;
  for (const pid_t pid : pids)
    if (process_ids(pid).parent == parent) out.insert(pid);
  return out;
}

/// Live processes that carry `home` as their HOME: an agent of a session,
/// and everything it started and they started in turn (drivers, browsers,
/// JMeter and its children), wherever they have been reparented to.
inline std::set<pid_t> processes_with_home(const std::filesystem::path& home) {
  using namespace std::string_literals;
  const std::string entry = "\0HOME="s + home.string() + "\0"s;
  std::set<pid_t> out;
  for (const pid_t pid : live_processes("")) {
    const std::string text = "\0"s + proc_text(pid, "environ");
    if (text.find(entry) != std::string::npos) out.insert(pid);
  }
  return out;
}

/// The names of the agent's secrets found in a process's environment.
inline std::vector<std::string> secrets_in_environment(pid_t pid) {
  const std::string text = proc_text(pid, "environ");
  std::vector<std::string> found;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    const std::string name = text.substr(at, text.find('=', at) - at);
    for (const char* secret : {"API_KEY", "RABBITMQ_PASSWORD", "GEMINI_API_KEY", "JWT_SECRET_KEY"})
      if (name == secret) found.push_back(name);
    at = end + 1;
  }
  return found;
}

/// What still runs under `home` once it has had `limit` to end: nothing, when
/// everything a session's agent started has gone.
inline std::set<pid_t> left_running(const std::filesystem::path& home, std::chrono::seconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto left = processes_with_home(home);
  while (!left.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    left = processes_with_home(home);
  }
  return left;
}

/// The command lines of `pids`, one a line, for a failure message.
inline std::string command_lines(const std::set<pid_t>& pids) {
  std::string out;
  for (const pid_t pid : pids) {
    std::string text = proc_text(pid, "cmdline");
    for (char& c : text)
      if (c == '\0') c = ' ';
    out += std::to_string(pid) + ": " + text.substr(0, 200) + "\n";
  }
  return out;
}

/// Live processes (any command) of process group `group`.
inline std::set<pid_t> members_of_group(pid_t group) {
  std::set<pid_t> out;
  for (const pid_t pid : live_processes(""))
    if (process_ids(pid).group == group) out.insert(pid);
  return out;
}

}  // namespace korvane::e2e
