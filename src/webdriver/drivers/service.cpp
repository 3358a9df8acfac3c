#include "webdriver/drivers/service.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "webdriver/errors.hpp"
#include "webdriver/session.hpp"
#include "webdriver/http/transport.hpp"
#include "platform/directories.hpp"
#include "platform/executable_lookup.hpp"
#include "platform/net.hpp"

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
  std::set<platform::ProcessId> groups;
  std::map<platform::ProcessId, int> port_of;
  std::set<int> ports;
  // Where each driver that has one is asked to shut down: its address and path.
  std::map<platform::ProcessId, std::pair<std::string, std::string>> shutdown_of;
};

Running& running_groups() {
  static auto* r = new Running();  // never destroyed: stop_all() may run at exit
  return *r;
}

void forget_group(platform::ProcessId pid) {
  auto& r = running_groups();
  std::lock_guard lock(r.mutex);
  r.groups.erase(pid);
  r.shutdown_of.erase(pid);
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

using platform::is_executable_file;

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
  try {
    return platform::free_loopback_port();
  } catch (const std::system_error&) {
    throw DriverNotFoundException("cannot pick a free port on 127.0.0.1");
  }
}

fs::path find_on_path(std::string_view name, const std::optional<std::string>& search_path) {
  return platform::find_executable(name, search_path);
}

fs::path default_driver_cache_dir() {
  return platform::user_cache_dir() / "korvane" / "drivers";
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
  if (platform::try_reap(pid_)) {
    // A driver that died (killed, crashed) leaves its browser running in its
    // process group with nothing to drive it: a window that never closes.
    // (On Windows, reaping closed the driver's job, which ended the tree.)
    platform::signal_tree(pid_, platform::StopSignal::terminate);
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
  platform::TreeOptions tree;
  tree.program = options_.executable;
  if (!options_.port_flag.empty() && options_.port_flag.back() == '=') {
    tree.arguments.push_back(options_.port_flag + std::to_string(port));
  } else {
    tree.arguments.push_back(options_.port_flag);
    tree.arguments.push_back(std::to_string(port));
  }
  if (!options_.url_base.empty()) tree.arguments.push_back("--url-base=" + options_.url_base);
  tree.arguments.insert(tree.arguments.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
  tree.output_file = options_.log_file;
  // The process's environment, with PATH replaced when the caller gave one.
  tree.search_path = options_.search_path;
  tree.environment = options_.environment;
  // A tree of its own, so that a driver which will not stop can be killed
  // together with the browsers it started.
  platform::ProcessId pid = -1;
  try {
    pid = platform::start_tree(tree);
  } catch (const std::system_error& e) {
    if (options_.port == 0) release_port(port);
    throw DriverNotFoundException("cannot run " + options_.executable.string() + ": " +
                                  std::strerror(e.code().value()));
  }
  pid_ = pid;
  port_ = port;
  {
    auto& r = running_groups();
    std::lock_guard lock(r.mutex);
    r.groups.insert(pid);
    if (options_.port == 0) r.port_of[pid] = port;
    if (!options_.shutdown_path.empty()) r.shutdown_of[pid] = {url(), options_.shutdown_path};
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
  const platform::ProcessId group = pid_;
  platform::signal_tree(group, platform::StopSignal::terminate);
  if (wait_exit(options_.stop_timeout)) return;
  platform::signal_tree(group, platform::StopSignal::kill);
  wait_exit(std::chrono::hours(1));
}

void DriverService::stop_all() {
  std::set<platform::ProcessId> groups;
  std::map<platform::ProcessId, std::pair<std::string, std::string>> shutdown_of;
  {
    auto& r = running_groups();
    std::lock_guard lock(r.mutex);
    groups.swap(r.groups);
    shutdown_of.swap(r.shutdown_of);
    r.port_of.clear();
    r.ports.clear();
  }
  // A driver that is told to shut down quits its sessions and deletes the
  // browser profiles it made; one that is terminated leaves them, some 7 MB
  // each in the temporary folder, at every stop of an agent that runs
  // unattended. So each is asked first, all at once and briefly: one that
  // does not answer (stuck in a command of a page that hangs) is terminated
  // below like every other tree.
  std::vector<std::thread> asks;
  for (const auto& [group, where] : shutdown_of) {
    asks.emplace_back([where] {
      try {
        HttpTransport t(where.first, TransportOptions{500ms, 2'000ms});
        t.request(HttpMethod::Get, where.second, {}, false);
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& ask : asks) ask.join();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (const auto& [group, where] : shutdown_of) {
    while (platform::process_exists(group) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Every tree of the process goes, JMeter's among them, and none starts
  // after this: a run still going cannot leave a new driver behind.
  platform::stop_all_trees(3s);
  for (const auto group : groups) platform::reap(group);
}

}  // namespace korvane::webdriver
