#pragma once
// Test support for browser tests: locate chromedriver, give every session a
// fresh profile, start Xvfb for a visible browser, and address the HTML
// fixtures under tests/pages. Header-only and free of project libraries so any
// test can include it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::testing {

/// The source tree (KORVANE_SOURCE_DIR, set by korvane_test).
inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  if (!dir || !*dir) throw std::runtime_error("KORVANE_SOURCE_DIR is not set (run the test through ctest)");
  return dir;
}

/// file:// URL of a fixture, relative to tests/pages ("webdriver/elements.html").
inline std::string page_url(std::string_view relative) {
  return "file://" + (source_dir() / "tests" / "pages" / std::string(relative)).string();
}

/// data: URL that shows `html` (percent-encoded, UTF-8).
inline std::string data_url(std::string_view html) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "data:text/html;charset=utf-8,";
  for (unsigned char c : html) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

/// chromedriver on PATH, else Debian's /usr/bin/chromedriver; empty when neither.
inline std::filesystem::path find_chromedriver() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / "chromedriver";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (::access("/usr/bin/chromedriver", X_OK) == 0) return "/usr/bin/chromedriver";
  return {};
}

/// A directory removed with everything in it when this object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvane-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Chromium arguments for tests: runs as root, stays quiet on a closed
/// network, and uses `profile_dir` as its own profile.
inline std::vector<std::string> chromium_test_arguments(const std::filesystem::path& profile_dir,
                                                        bool headless = true) {
  std::vector<std::string> args;
  if (headless) args.push_back("--headless=new");
  for (const char* a :
       {"--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--no-first-run", "--no-default-browser-check", "--window-size=1280,900"})
    args.emplace_back(a);
  args.push_back("--user-data-dir=" + profile_dir.string());
  return args;
}

/// Starts `args` (the program first) with its output thrown away; -1 when
/// it cannot be started.
inline pid_t spawn_silently(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return rc == 0 ? pid : -1;
}

/// An X server for visible browsers: `Xvfb :N -screen 0 1920x1080x24 -nolisten tcp`
/// on the first free display from a random start, stopped and waited for on destruction.
class XvfbDisplay {
 public:
  XvfbDisplay() {
    std::mt19937 rng(std::random_device{}());
    const int first = 100 + static_cast<int>(rng() % 400);
    for (int n = first; n < first + 50; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(lock) || std::filesystem::exists(socket)) continue;
      if (launch(n, socket)) return;
    }
    throw std::runtime_error("could not start Xvfb on any display");
  }
  ~XvfbDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  /// ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  bool launch(int n, const std::string& socket) {
    const std::string disp = ":" + std::to_string(n);
    const pid_t pid = spawn_silently({"/usr/bin/Xvfb", disp, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    if (pid < 0) throw std::runtime_error("cannot run /usr/bin/Xvfb (is xvfb installed?)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // display taken: try the next
      if (std::filesystem::exists(socket)) {
        pid_ = pid;
        display_ = disp;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return false;
  }

  pid_t pid_ = -1;
  std::string display_;
};

/// True when a live (not zombie) process has `needle` in its command line.
inline bool process_with_argument_alive(std::string_view needle) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
    if (!stat) continue;
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, stat);
    std::fclose(stat);
    const std::string_view s(buf, n);
    const auto paren = s.rfind(')');
    if (paren != std::string_view::npos && paren + 2 < s.size() && s[paren + 2] == 'Z') continue;
    std::FILE* cmd = std::fopen((entry.path() / "cmdline").c_str(), "r");
    if (!cmd) continue;
    std::string line;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, cmd)) > 0) line.append(chunk, got);
    std::fclose(cmd);
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

/// Waits up to `limit` for every process with `needle` in its command line to
/// end: a browser told to stop takes a moment to go. True when none is left.
inline bool no_process_with_argument_within(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_with_argument_alive(needle)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace korvane::testing
