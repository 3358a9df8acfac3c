#pragma once
// Gives every run attempt a browser session. Agent mode (the desktop agent):
// one visible local Chrome kept alive between runs. Backend mode: a fresh
// headless session for every attempt, of the browser the platform names.
//
// Sharing. The process holds one session handle; checking and replacing it
// happens under one lock, so two threads never both create a session and lose
// one. In agent mode the one browser is driven by one attempt at a time: an
// attempt takes the agent lease in prepare_web_driver and keeps it until its
// KorvaneHelper is destroyed (or release() is called); other attempts wait
// their turn there. A thread that already holds the lease through another
// helper shares it instead of waiting for itself. In backend mode every
// attempt owns the session it created; a later preparation only quits the
// previous session when no live helper owns it any more, so one run never
// quits a browser another run is still driving.
//
// Slots. A local backend-mode session is only started once the attempt holds
// a browser slot (browser_slots.hpp); the helper keeps the slot until it is
// destroyed or release() is called, which the run does after quitting the
// session, and on every failure path the destructor gives it back; a
// session that could not be started gives its slot back at once.

#include "browser/driver.hpp"
#include "common/logging.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::browser {

class KorvaneHelper {
 public:
  KorvaneHelper();
  ~KorvaneHelper();
  KorvaneHelper(const KorvaneHelper&) = delete;
  KorvaneHelper& operator=(const KorvaneHelper&) = delete;

  /// This instance's session, or the shared one when it made none.
  DriverPtr driver() const;
  /// Only the session this instance created (empty when it made none): the
  /// one an attempt may quit. The shared fallback of driver() can be a
  /// session another run put in the slot after this attempt's creation failed.
  DriverPtr owned_driver() const { return driver_; }

  bool is_agent_mode() const;
  bool is_driver_alive() const;
  /// Agent mode keeps the browser between runs: a dialog an earlier run left
  /// open (an alert its last step opened) would fail the next run's first
  /// page load with "unexpected alert open". It is dismissed, with a warning.
  void dismiss_leftover_dialog() const;

  /// Shared session ready in driver(). `hub_url` is accepted and not used:
  /// the hub address always comes from SELENIUM_HUB_URL.
  void prepare_web_driver(const std::string& platform, const std::string& hub_url = "remote");

  void prepare_chrome_driver();
  void prepare_edge_driver();
  void prepare_safari_driver();
  void prepare_firefox_driver();
  void prepare_remote_driver(const std::string& hub_url);

  /// Bounds the wait for the agent lease: past `deadline`,
  /// prepare_web_driver gives up with AttemptDeadlineError.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  /// Gives up the agent lease, the browser slot and the claim on a backend session now.
  void release();

  /// The shared handle (empty when none).
  static DriverPtr shared_driver();
  /// Drops the shared handle, quitting the session (tests, process end).
  static void reset_shared_driver();

 private:
  struct Claim;
  void acquire_agent_lease();
  bool driver_alive_locked() const;
  void adopt(DriverPtr session);

  logging::Logger& logger_;
  DriverPtr driver_;
  std::shared_ptr<Claim> claim_;
  bool holds_lease_ = false;
  bool holds_slot_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

/// The attempt's deadline passed before it got the browser.
class AttemptDeadlineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvane::browser
