#pragma once
// Firefox started by the agent itself, with no driver program: it speaks
// WebDriver BiDi on a loopback port it picks, and a remote end inside this
// process drives it over that one WebSocket.
//
// Each start gets a private folder (0700) in the temporary folder that holds
// a fresh profile, the downloads folder (unless the caller names one) and
// Firefox's own output. The profile turns off what a browser under
// automation must not do on its own (updates, telemetry, studies, remote
// settings, safe-browsing look-ups, first-run and new-tab pages, prefetches),
// so Firefox reaches no host but the pages it is sent to.
//
// Firefox runs as a process tree of its own, listed like every driver's:
// stop() ends it, and so do the agent's orderly stop and, on POSIX, the
// watcher that outlives an agent which was killed. On POSIX a small shell
// leads the tree and removes the private folder as soon as Firefox has gone,
// however it went, so a killed agent leaves no profile behind either.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webdriver/browser_program.hpp"
#include "webdriver/capabilities.hpp"

namespace korvane::webdriver::bidi {

struct FirefoxOptions {
  /// The Firefox program to start.
  std::filesystem::path binary;
  bool headless = true;
  /// The window's size; 0 leaves Firefox's own.
  int window_width = 1920;
  int window_height = 1080;
  /// Where downloads go; empty: a "downloads" folder in the private folder
  /// (removed with it).
  std::filesystem::path downloads;
  /// Further command-line arguments, after the agent's own.
  std::vector<std::string> arguments;
  /// Further preferences (name → value: a string, number or boolean),
  /// written after the agent's own, so they win.
  Json preferences = Json::object();
  /// Where the private folder is made; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  /// PATH for Firefox's environment; empty keeps the process's.
  std::optional<std::string> search_path;
  /// Further variables for Firefox's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds start_timeout{30'000};
  std::chrono::milliseconds stop_timeout{5'000};
};

/// The preferences every agent-started Firefox gets, as user.js text.
std::string quiet_profile_preferences();

class FirefoxProgram : public BrowserProgram {
 public:
  /// Starts Firefox and waits until it gives its WebDriver BiDi address.
  /// Throws DriverNotFoundException when the program cannot be run and
  /// SessionNotCreatedException when it ends or gives no address in time
  /// (with the last lines of its output); nothing is left behind then.
  static std::unique_ptr<FirefoxProgram> start(FirefoxOptions options);

  ~FirefoxProgram() override;
  FirefoxProgram(const FirefoxProgram&) = delete;
  FirefoxProgram& operator=(const FirefoxProgram&) = delete;

  void stop() noexcept override;
  bool running() const override;
  platform::ProcessId pid() const override;

  /// "ws://127.0.0.1:PORT", as Firefox announces it.
  const std::string& ws_url() const { return ws_url_; }
  /// The private folder (profile, downloads, output), gone after stop().
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& profile() const { return profile_; }
  const std::filesystem::path& downloads() const { return downloads_; }
  /// Firefox's own output (standard output and error).
  std::filesystem::path log_file() const { return folder_ / "firefox.log"; }

 private:
  explicit FirefoxProgram(FirefoxOptions options);
  void launch();
  /// The leader's end within `limit`; true once it has ended and been reaped.
  bool wait_exit(std::chrono::milliseconds limit) const;

  FirefoxOptions options_;
  std::filesystem::path folder_, profile_, downloads_;
  std::string ws_url_;
  mutable std::mutex mutex_;
  mutable platform::ProcessId leader_ = -1;
  mutable std::optional<int> exit_code_;
};

}  // namespace korvane::webdriver::bidi
