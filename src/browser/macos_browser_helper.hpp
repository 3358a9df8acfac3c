#pragma once
// Prepares a macOS workstation for browser automation: the search path for
// driver programs, the list of privacy permissions the agent needs, and the
// privacy panes of System Preferences. Everything is a no-op elsewhere.

#include <optional>
#include <string>

namespace korvane::browser {

class MacOSBrowserHelper {
 public:
  static bool is_macos();
  static void grant_accessibility_permission();
  static void grant_screen_recording_permission();
  static bool check_permissions();
  static std::string get_chrome_path();
  static std::string get_safari_path();
  /// Extends the search path of the driver programs this process starts.
  /// The extension lives in a locked copy, never in the process environment,
  /// which other threads read while runs start browsers.
  static void setup_macos_environment();
  /// The extended search path for driver programs; empty until
  /// setup_macos_environment() extended it.
  static std::optional<std::string> driver_search_path();

  /// The macOS checks as if the system were macOS (tests on other systems).
  static void set_force_macos_for_tests(bool force);
  /// Forgets the extension (tests).
  static void reset_driver_search_path_for_tests();
};

}  // namespace korvane::browser
