#pragma once
// Driver programs as child processes (chromedriver, msedgedriver, geckodriver),
// and the plain lookup of one on this machine (no version check, nothing
// downloaded: driver_manager.hpp does both).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace korvane::webdriver {

struct ServiceOptions {
  std::filesystem::path executable;
  /// 0 picks a free port on 127.0.0.1.
  int port = 0;
  /// How the port is passed: a flag ending in '=' is joined with the number
  /// ("--port=9515", chromium drivers and geckodriver); any other flag is
  /// followed by the number as its own argument ("--port", "9515": safaridriver).
  std::string port_flag = "--port=";
  /// Path prefix of every command, e.g. "/wd/hub" (chromium drivers only).
  std::string url_base;
  std::vector<std::string> extra_arguments;
  /// Where the driver's output goes; empty discards it.
  std::filesystem::path log_file;
  std::chrono::milliseconds start_timeout{20'000};
  std::chrono::milliseconds stop_timeout{5'000};
  /// Asked first when stopping, so the driver closes its browsers itself
  /// (chromium drivers serve it; empty skips it).
  std::string shutdown_path = "/shutdown";
  /// PATH for the driver's own environment (and the browsers it starts);
  /// empty passes the process's environment unchanged. The caller passes an
  /// extended PATH here rather than writing it into the process environment,
  /// which other threads read concurrently.
  std::optional<std::string> search_path;
  /// Further variables for the driver's environment (and its browsers').
  std::vector<std::pair<std::string, std::string>> environment;
};

class DriverService {
 public:
  /// Stops every driver program this process started that still runs (and
  /// the browsers in its process group), whoever owns it: each is asked on its
  /// shutdown path first, so it deletes its browsers' profiles. Then every
  /// process tree the process started is terminated (platform::stop_all_trees); no
  /// driver starts after it. The last word at process exit, when runs may
  /// still hold sessions or be starting a driver.
  static void stop_all();

  explicit DriverService(ServiceOptions options);
  /// Stops the driver and waits for it.
  ~DriverService();
  DriverService(const DriverService&) = delete;
  DriverService& operator=(const DriverService&) = delete;

  /// Launches the driver and waits until /status says it is ready. Throws
  /// DriverNotFoundException when the program cannot be run and
  /// SessionNotCreatedException when it does not become ready in time.
  void start();
  /// Asks the driver to shut down, then terminates and finally kills its
  /// process group; always waits for the child. Safe to call twice.
  void stop();
  bool running();

  int port() const { return port_; }
  platform::ProcessId pid() const { return pid_; }
  /// "http://127.0.0.1:<port><url_base>"
  std::string url() const;

 private:
  bool wait_exit(std::chrono::milliseconds limit);
  bool launch_once(int port, std::string& why);

  ServiceOptions options_;
  int port_ = 0;
  platform::ProcessId pid_ = -1;
};

/// A free TCP port on 127.0.0.1 (bound and released).
int free_port();

/// The first executable called `name` in the directories of `search_path`
/// (default $PATH); empty when none.
std::filesystem::path find_on_path(std::string_view name, const std::optional<std::string>& search_path = {});

/// $XDG_CACHE_HOME/korvane/drivers, else $HOME/.cache/korvane/drivers.
std::filesystem::path default_driver_cache_dir();

/// Looks for a driver program: on $PATH first, then in `cache_dir` (the
/// default cache when empty). Throws DriverNotFoundException naming the
/// program, the browser it serves and every place searched.
std::filesystem::path locate_driver(std::string_view driver_name, std::string_view browser_label,
                                    const std::filesystem::path& cache_dir = {},
                                    const std::optional<std::string>& search_path = {});

}  // namespace korvane::webdriver
