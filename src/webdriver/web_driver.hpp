#pragma once
// The driver object a caller holds: it opens a session at a remote end (a
// driver program it starts, a hub, or a driver inside this process), owns
// what it started, and offers the commands as calls. It composes the rooms
// below it (http/, devtools/, drivers/); none of them knows it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "webdriver/browser_program.hpp"
#include "webdriver/http/transport.hpp"
#include "webdriver/session.hpp"

namespace korvane::webdriver {

class DriverService;

class WebDriver {
 public:
  /// Starts `service` (when not yet running) and opens a session on it. The
  /// driver owns the service from then on and stops it after quit().
  WebDriver(std::unique_ptr<DriverService> service, const BrowserOptions& options,
            TransportOptions transport_options = {});
  /// Opens a session at a remote end inside this process (a browser spoken
  /// to over WebDriver BiDi) and owns `browser`, the program it drives: it
  /// is stopped after quit(), and at once by abort(). Not a remote session.
  WebDriver(std::shared_ptr<RemoteEnd> remote_end, std::unique_ptr<BrowserProgram> browser,
            const BrowserOptions& options);
  /// Opens a session at a remote end, e.g. a hub at "http://host:4444/wd/hub".
  WebDriver(const std::string& remote_url, const BrowserOptions& options, TransportOptions transport_options = {});

  /// A local Chrome: chromedriver from PATH on a free port.
  /// A local Chrome session through chromedriver, found on `search_path`
  /// (default $PATH), which also becomes the driver's PATH.
  static std::unique_ptr<WebDriver> chrome(const BrowserOptions& options,
                                           const std::optional<std::string>& search_path = {});
  static std::unique_ptr<WebDriver> remote(const std::string& url, const BrowserOptions& options,
                                           TransportOptions transport_options = {});

  /// Quits a local session and stops its driver; a remote session is left
  /// alone (it may be shared through the hub) unless quit() was called.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  /// A session at a remote end (a hub), not on a driver of this process.
  bool is_remote() const { return remote_; }
  /// Sends the local file to the node that runs a hub session and answers
  /// its path there, for typing into a file input; the browser's machine
  /// cannot see this one's disk.
  std::string upload_to_node(const std::filesystem::path& file) const;

  const std::string& session_id() const { return session_->id(); }
  const Json& capabilities() const { return session_->capabilities(); }
  Session& session() const { return *session_; }
  const std::shared_ptr<Session>& session_ptr() const { return session_; }
  Json execute(Command command, const Json& body = nullptr) const { return session_->execute(command, body); }

  void get(const std::string& url) const;
  std::string current_url() const;
  std::string title() const;
  /// The title as title() reads it, but on the fast route read together
  /// with the next call to the page (or before the next driver request),
  /// which saves its round trip. Calling the result gives it (waiting for
  /// that call when needed, reading it at once when nothing took it).
  std::function<std::string()> title_with_next_call() const;
  std::string page_source() const;
  void back() const;
  void forward() const;
  void refresh() const;

  WebElement find_element(const By& locator) const;
  /// find_element, and on the fast route `then` done to the element in the
  /// same call to the page; `done` tells whether it was (never on the
  /// driver's route: the caller then does it itself).
  WebElement find_element_then(const By& locator, const AfterFind& then, bool& done) const;
  /// On the fast route, waits in the page in one call until `locator` finds
  /// an element or `timeout` has passed: true when one appeared, false when
  /// not; nullopt where it cannot wait so (the caller polls).
  std::optional<bool> await_element(const By& locator, std::chrono::milliseconds timeout) const;
  std::vector<WebElement> find_elements(const By& locator) const;
  WebElement active_element() const;

  /// Runs `script` with `args` (a Json array; WebElements may sit at any depth).
  ScriptResult execute_script(const std::string& script, const Json& args = Json::array()) const;
  ScriptResult execute_async_script(const std::string& script, const Json& args = Json::array()) const;

  std::string window_handle() const;
  std::vector<std::string> window_handles() const;
  void switch_to_window(const std::string& handle) const;
  void close_window() const;
  Rect window_rect() const;
  void set_window_size(int width, int height) const;
  void maximize_window() const;
  void switch_to_frame(const WebElement& frame) const;
  void switch_to_default_content() const;
  void switch_to_parent_frame() const;

  void set_timeouts(const Timeouts& timeouts) const;

  /// The open dialog; NoAlertPresentException when there is none.
  Alert switch_to_alert() const;

  /// The viewport as PNG. With Chromium it is taken through the driver's
  /// DevTools command endpoint (a faster PNG encoding of the same pixels and
  /// size) while the driver offers it; otherwise, or once the driver has
  /// answered that it does not know the endpoint, with the W3C command.
  std::vector<std::uint8_t> screenshot_png() const;
  /// On the fast route, the step's red border drawn on `element` and the
  /// viewport taken right after it in one call to the page; nullopt where
  /// the caller must draw it and take the screenshot itself.
  std::optional<std::vector<std::uint8_t>> marked_screenshot_png(const WebElement& element) const;
  /// Allows or forbids the DevTools route of screenshot_png (allowed by default).
  void use_devtools_screenshots(bool allowed) { devtools_screenshots_ = allowed; }
  /// Whether screenshot_png takes the DevTools route for this session.
  bool devtools_screenshots() const;
  /// Sends the hot commands (find by CSS or XPath, click, typing, title, URL,
  /// the page screenshot) of a Chromium session on this machine (its own
  /// driver, or a driver or hub at a loopback address) straight to the page
  /// over DevTools where their outcome is the plain one (see fast_route.hpp).
  /// false, or a session without a DevTools endpoint this machine can reach,
  /// keeps every command on the driver's route. Off by default.
  void use_fast_route(bool wanted);
  bool fast_route() const { return session_->side_route() != nullptr; }
  /// Commands the fast route has answered in this session (0 without it).
  std::uint64_t fast_route_answers() const;
  /// Round trips to the browser so far: requests to the driver (or hub),
  /// connections opened for them, and calls over the fast route's DevTools
  /// connection (several commands sent at once count once). Over a distance
  /// each costs a full network round trip, so this is what a step costs there.
  struct RoundTrips {
    std::uint64_t driver = 0, connections = 0, devtools = 0;
    std::uint64_t total() const { return driver + connections + devtools; }
  };
  RoundTrips round_trips() const;

  void perform_actions(const Json& actions) const;
  void release_actions() const;

  /// Ends the session and stops an owned driver service. Safe to call twice;
  /// the service is stopped even when deleting the session fails.
  void quit();
  /// Ends the session from another thread while a command may be blocked in
  /// it: a local driver is stopped with its browser (the blocked call then
  /// fails at once), a remote session is deleted over a connection of its
  /// own. Never throws; quit() afterwards does nothing.
  void abort() noexcept;
  bool has_quit() const { return quit_; }

 private:
  void open_session(std::shared_ptr<RemoteEnd> remote_end, const BrowserOptions& options);

  std::unique_ptr<DriverService> service_;
  std::unique_ptr<BrowserProgram> browser_;

 public:
  /// The process id of the driver program this session started, or of the
  /// browser it drives without one (-1 when it started none or it has ended).
  platform::ProcessId driver_pid() const;

 private:
  std::shared_ptr<Session> session_;
  bool remote_ = false;
  std::atomic<bool> quit_{false};
  mutable std::atomic<bool> devtools_screenshots_{true};
};

}  // namespace korvane::webdriver
