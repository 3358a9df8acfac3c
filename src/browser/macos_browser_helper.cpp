/*
 * Prints permission guidance, opens a privacy pane through osascript and keeps an extended copy of
 * PATH for driver programs. The permission and setup calls first ask is_macos(), which a test flag
 * can force to true, and return early elsewhere; the browser path getters make no such check.
 * setup_macos_environment() and driver_search_path() meet in one mutex-guarded string, so the
 * setup has to run before the getter has a value to give.
 */
#include "browser/macos_browser_helper.hpp"

#include "common/env.hpp"
#include "platform/executable_lookup.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::browser {
namespace {

// Atomic because is_macos() reads it without a lock.
std::atomic<bool> g_force_macos{false};

struct SearchPath {
  std::mutex mutex;
  std::optional<std::string> value;
};

// Built on first use, which C++ makes thread-safe. The reference is handed out unlocked, so
// callers take `mutex` before touching `value`.
SearchPath& search_path() {
  static SearchPath s;
  return s;
}

// Runs a program found on PATH and waits for it; its exit status does not
// matter to the callers. Throws when the program cannot be started.
void run_and_wait(const std::vector<std::string>& argv) {
  // Gives both kinds of start failure the same text form, for example "[Errno 2] No such file or
  // directory: 'osascript'" on POSIX systems.
  const auto fail = [&](const std::error_code& code) {
    return std::runtime_error("[Errno " + std::to_string(code.value()) + "] " + code.message() + ": '" + argv[0] + "'");
  };
  platform::TreeOptions tree;
  tree.program = platform::find_executable(argv[0]);
  if (tree.program.empty()) throw fail(std::make_error_code(std::errc::no_such_file_or_directory));
  // argv[0] has already served for the lookup, so the rest goes on as arguments; argv must hold at
  // least that one entry.
  tree.arguments.assign(argv.begin() + 1, argv.end());
  tree.inherit_streams = true;
  try {
    platform::reap(platform::start_tree(tree));
  } catch (const std::system_error& e) {
    throw fail(e.code());
  }
}

void open_privacy_pane(const char* anchor, const char* title) {
  if (!MacOSBrowserHelper::is_macos()) return;
  try {
    run_and_wait({"osascript", "-e",
                  std::string("tell application \"System Preferences\" to reveal anchor \"") + anchor +
                      "\" of pane id \"com.apple.preference.security\""});
  } catch (const std::exception& e) {
    // A failed start ends here, so the steps below are not printed. A started osascript that exits
    // with an error still gets them, since its status is ignored.
    std::printf("Could not open System Preferences: %s\n", e.what());
    std::fflush(stdout);
    return;
  }
  std::printf("%s\n", title);
  std::puts("📋 Please follow these steps:");
  std::puts("1. Click the lock icon and enter your password");
  std::puts("2. Find 'Korvane-Desktop' in the list");
  std::puts("3. Check the box next to it");
  std::puts("4. Restart Korvane Desktop");
  std::fflush(stdout);
}

}  // namespace

void MacOSBrowserHelper::set_force_macos_for_tests(bool force) { g_force_macos = force; }

bool MacOSBrowserHelper::is_macos() {
  if (g_force_macos) return true;
  return platform::os_name() == "Darwin";
}

void MacOSBrowserHelper::grant_accessibility_permission() {
  open_privacy_pane("Privacy_Accessibility", "🍎 macOS Accessibility Permission Required!");
}

void MacOSBrowserHelper::grant_screen_recording_permission() {
  open_privacy_pane("Privacy_ScreenCapture", "🍎 macOS Screen Recording Permission Required!");
}

bool MacOSBrowserHelper::check_permissions() {
  if (!is_macos()) return true;
  std::puts("🍎 Checking macOS permissions...");
  std::puts("📋 Required macOS permissions:");
  std::puts("✓ Accessibility (for browser automation)");
  std::puts("✓ Screen Recording (for screenshots)");
  std::puts("✓ Full Disk Access (recommended)");
  std::fflush(stdout);
  return true;
}

std::string MacOSBrowserHelper::get_chrome_path() {
  for (const char* p : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "/Applications/Chromium.app/Contents/MacOS/Chromium"}) {
    // With an error_code, exists() gives false on a file system error instead of throwing, and the
    // loop moves on to the next candidate.
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p;
  }
  return "google-chrome";
}

std::string MacOSBrowserHelper::get_safari_path() { return "/Applications/Safari.app/Contents/MacOS/Safari"; }

void MacOSBrowserHelper::setup_macos_environment() {
  if (!is_macos()) return;
  std::puts("🍎 Setting up macOS environment...");
  {
    // Every call appends once more, as each Chrome start on macOS always has.
    auto& s = search_path();
    std::lock_guard lock(s.mutex);
    // PATH counts for the first call; later calls build on the stored value. With PATH=/usr/bin
    // the first call stores "/usr/bin:/usr/local/bin:/opt/homebrew/bin".
    s.value = s.value.value_or(env::get_or("PATH", "")) + ":/usr/local/bin:/opt/homebrew/bin";
  }
  std::puts("✅ macOS environment ready!");
  std::fflush(stdout);
}

std::optional<std::string> MacOSBrowserHelper::driver_search_path() {
  auto& s = search_path();
  std::lock_guard lock(s.mutex);
  // Copied while the lock is held, so a later setup or reset does not touch the caller's string.
  return s.value;
}

void MacOSBrowserHelper::reset_driver_search_path_for_tests() {
  auto& s = search_path();
  std::lock_guard lock(s.mutex);
  s.value.reset();
}

}  // namespace korvane::browser
