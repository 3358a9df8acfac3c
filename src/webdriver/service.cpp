#include "webdriver/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "webdriver/errors.hpp"
#include "webdriver/session.hpp"
#include "webdriver/transport.hpp"

extern char** environ;

namespace korvane::webdriver {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every driver process group this process started and has not reaped yet,
// with the port each was told to serve. A port stays taken from the moment
// it is picked until its driver is reaped: the kernel hands the same free
// port to two quick picks, and two drivers started together would otherwise
// race for it, the loser's requests landing on the winner's sessions.
struct Running {
  std::mutex mutex;
  std::set<pid_t> groups;
  std::map<pid_t, int> port_of;
  std::set<int> ports;
};

Running& running_groups() {
  static auto* r = new Running();  // never destroyed: stop_all() may run at exit
  return *r;
}

void forget_group(pid_t pid) {
  auto& r = running_groups();
  std::lock_guard lock(r.mutex);
  r.groups.erase(pid);
  if (const auto it = r.port_of.find(pid); it != r.port_of.end()) {
    r.ports.erase(it->second);
    r.port_of.erase(it);
  }
}

// A free port that no driver of this process holds or is about to bind.
int reserve_free_port() {
  auto& r = running_groups();
  for (int i = 0; i < 64; ++i) {
    const int port = free_port();
    std::lock_guard lock(r.mutex);
    if (r.ports.insert(port).second) return port;
  }
  throw DriverNotFoundException("cannot pick a free port on 127.0.0.1 that no driver holds");
}

void release_port(int port) {
  auto& r = running_groups();
  std::lock_guard lock(r.mutex);
  r.ports.erase(port);
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<fs::path> path_directories(const std::optional<std::string>& search_path) {
  std::vector<fs::path> dirs;
  const char* path = search_path ? search_path->c_str() : std::getenv("PATH");
  if (!path) return dirs;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto part = rest.substr(0, colon);
    if (!part.empty()) dirs.emplace_back(std::string(part));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

// Polls /status with a short-lived connection of its own.
bool status_ready(const std::string& url) {
  try {
    HttpTransport probe(url, TransportOptions{500ms, 2'000ms});
    const HttpResult r = probe.request(HttpMethod::Get, "/status", {}, false);
    const Json v = decode_response(r.status, r.body);
    // Drivers that leave "ready" out are ready once they answer.
    return !v.is_object() || v.value("ready", true);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw DriverNotFoundException("cannot open a socket to pick a port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw DriverNotFoundException("cannot pick a free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

fs::path find_on_path(std::string_view name, const std::optional<std::string>& search_path) {
  if (name.find('/') != std::string_view::npos) return is_executable_file(fs::path(name)) ? fs::path(name) : fs::path();
  for (const auto& dir : path_directories(search_path)) {
    fs::path candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

fs::path default_driver_cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return fs::path(xdg) / "korvane" / "drivers";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / "korvane" / "drivers";
  return fs::temp_directory_path() / "korvane" / "drivers";
}

fs::path locate_driver(std::string_view driver_name, std::string_view browser_label, const fs::path& cache_dir,
                       const std::optional<std::string>& search_path) {
  if (fs::path found = find_on_path(driver_name, search_path); !found.empty()) return found;
  const fs::path cache = cache_dir.empty() ? default_driver_cache_dir() : cache_dir;
  if (fs::path candidate = cache / driver_name; is_executable_file(candidate)) return candidate;
  throw DriverNotFoundException(std::string(driver_name) + " (the " + std::string(browser_label) +
                                " driver) was not found: searched PATH and " + cache.string() +
                                "; install it or place an executable " + std::string(driver_name) + " there");
}

DriverService::DriverService(ServiceOptions options) : options_(std::move(options)) {}

DriverService::~DriverService() { stop(); }

std::string DriverService::url() const { return "http://127.0.0.1:" + std::to_string(port_) + options_.url_base; }

bool DriverService::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    // A driver that died (killed, crashed) leaves its browser running in its
    // process group with nothing to drive it: a window that never closes.
    ::kill(-pid_, SIGTERM);
    forget_group(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

bool DriverService::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool DriverService::launch_once(int port, std::string& why) {
  std::vector<std::string> args{options_.executable.string()};
  if (!options_.port_flag.empty() && options_.port_flag.back() == '=') {
    args.push_back(options_.port_flag + std::to_string(port));
  } else {
    args.push_back(options_.port_flag);
    args.push_back(std::to_string(port));
  }
  if (!options_.url_base.empty()) args.push_back("--url-base=" + options_.url_base);
  args.insert(args.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string out = options_.log_file.empty() ? std::string("/dev/null") : options_.log_file.string();
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a driver which will not stop can be
  // killed together with the browsers it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The process's environment, with PATH replaced when the caller gave one.
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** child_env = environ;
  if (options_.search_path) {
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("PATH=", 0) != 0) env_entries.emplace_back(*e);
    }
    env_entries.push_back("PATH=" + *options_.search_path);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &files, &attr, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (options_.port == 0) release_port(port);
    throw DriverNotFoundException("cannot run " + options_.executable.string() + ": " + std::strerror(rc));
  }
  pid_ = pid;
  port_ = port;
  {
    auto& r = running_groups();
    std::lock_guard lock(r.mutex);
    r.groups.insert(pid);
    if (options_.port == 0) r.port_of[pid] = port;
  }

  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) {
      why = options_.executable.string() + " exited before it was ready";
      return false;
    }
    // Answering is not enough: a driver that lost its port to another
    // process exits, and the answer came from that other process.
    if (status_ready(url()) && running()) return true;
    std::this_thread::sleep_for(25ms);
  }
  why =
      options_.executable.string() + " was not ready within " + std::to_string(options_.start_timeout.count()) + " ms";
  stop();
  return false;
}

void DriverService::start() {
  if (running()) return;
  if (!is_executable_file(options_.executable))
    throw DriverNotFoundException("driver program not found or not executable: " + options_.executable.string());
  std::string why;
  // A port picked as free can be taken before the driver binds it; a fresh
  // pick then usually succeeds. A fixed port gets one try.
  const int attempts = options_.port == 0 ? 3 : 1;
  for (int i = 0; i < attempts; ++i) {
    if (launch_once(options_.port == 0 ? reserve_free_port() : options_.port, why)) return;
  }
  if (!options_.log_file.empty()) why += " (see " + options_.log_file.string() + ")";
  throw SessionNotCreatedException(why);
}

void DriverService::stop() {
  if (!running()) return;
  if (!options_.shutdown_path.empty()) {
    try {
      HttpTransport t(url(), TransportOptions{1'000ms, 3'000ms});
      t.request(HttpMethod::Get, options_.shutdown_path, {}, false);
    } catch (const std::exception&) {  // a driver without that path is terminated below
    }
    if (wait_exit(options_.stop_timeout)) return;
  }
  const pid_t group = pid_;
  ::kill(-group, SIGTERM);
  if (wait_exit(options_.stop_timeout)) return;
  ::kill(-group, SIGKILL);
  wait_exit(std::chrono::hours(1));
}

void DriverService::stop_all() {
  std::set<pid_t> groups;
  {
    auto& r = running_groups();
    std::lock_guard lock(r.mutex);
    groups.swap(r.groups);
    r.port_of.clear();
    r.ports.clear();
  }
  for (const pid_t group : groups) ::kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (const pid_t group : groups) {
    int status = 0;
    while (::waitpid(group, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-group, SIGKILL);
        ::waitpid(group, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The browsers of the group may outlive their driver by a moment.
    ::kill(-group, SIGKILL);
  }
}

}  // namespace korvane::webdriver
