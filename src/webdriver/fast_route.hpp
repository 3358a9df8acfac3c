#pragma once
// The DevTools fast path of a Chromium session: the hot step commands
// (finding elements by CSS or XPath, which every strategy but link text comes
// to, click, typing, scripts, the element state reads, title, URL, the page
// screenshot) sent straight to the page over one DevTools connection instead
// of through the driver's HTTP endpoint.
//
// The route only ever answers what the W3C command would have answered. It
// takes a command when its outcome is the plain one (the element is found,
// the click lands on the element, the field takes the keys) and leaves every
// other case to the driver before doing anything the page can see: an
// element not found, stale, hidden, covered or of a kind with rules of its
// own (option, select, file input), a dialog open, a page still loading, a
// frame or another window selected, an implicit wait set. Those then give the
// driver's own errors and texts. A click or typing that starts a navigation
// is followed by a driver command, which waits for the load as the W3C click
// does. A script runs on the route and answers a plain result (JSON values)
// itself; a thrown error or any other result (elements, promises, windows,
// cycles, ...) is kept in the page and handed back by the driver, so its
// serialisation and error texts stay the only ones. Element references are
// the driver's own ("f.<frame>.d.<document>.e.<node>"), so elements pass
// freely between the routes.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "webdriver/capabilities.hpp"
#include "webdriver/commands.hpp"
#include "webdriver/devtools.hpp"

namespace korvane::webdriver {

class Session;

/// Whether a Grid's DevTools proxy ("se:cdp") is served by the hub the
/// session runs on (same host and port): the only proxy the route uses.
bool grid_proxy_on_hub(const std::string& proxy_url, const std::string& hub_url);

class FastRoute {
 public:
  /// The route for `session`, or nullptr when it has no DevTools endpoint of
  /// its own (not Chromium, or the endpoint cannot be reached).
  /// `driver_alive`, when given, tells whether the session's driver program
  /// still runs: a route that went on without it would let the browser act
  /// after its driver died, where every driver command already fails.
  /// `reach` says how the page is reached: straight at the browser's own
  /// debugger address (a browser on this machine), or through a Grid's
  /// DevTools proxy ("se:cdp"), for a node elsewhere.
  enum class Reach { DebuggerAddress, GridProxy };
  static std::unique_ptr<FastRoute> open(Session& session, std::function<bool()> driver_alive = {},
                                         Reach reach = Reach::DebuggerAddress);
  ~FastRoute();
  FastRoute(const FastRoute&) = delete;
  FastRoute& operator=(const FastRoute&) = delete;

  /// The command's W3C answer ("value") over DevTools, or nullopt when the
  /// command must take the driver's route.
  std::optional<Json> try_execute(Command command, const Json& body, std::string_view element_id,
                                  std::string_view name = {});
  /// The viewport as base64 PNG over DevTools, or nullopt for the driver's route.
  std::optional<std::string> screenshot_base64();
  /// Round trips over the route's DevTools connection so far.
  std::uint64_t round_trips() const { return devtools_->round_trips(); }
  /// How many commands the route has answered so far.
  std::uint64_t answered() const { return answered_; }
  /// Time the route has spent on commands (answered or handed on) and on
  /// screenshots, for measuring where a step's time goes.
  std::chrono::nanoseconds command_time() const { return std::chrono::nanoseconds(command_ns_.load()); }
  std::chrono::nanoseconds screenshot_time() const { return std::chrono::nanoseconds(screenshot_ns_.load()); }

 private:
  using Connector = std::function<std::unique_ptr<DevToolsConnection>(DevToolsConnection::EventListener)>;
  FastRoute(Session& session, const Connector& connect, const std::string& target, std::function<bool()> driver_alive);
  void on_event(const std::string& method, const Json& params);
  void observe(HttpMethod method, const std::string& path, std::string_view body, long status);
  bool usable() const;
  void note_script_timeout(const Json& value);

  /// One call to the page; gives up (DialogOpened) when a dialog opens meanwhile.
  Json ask(std::string_view method, const Json& params = Json::object());
  /// Several calls sent at once and answered in order: the input events of
  /// one action go so, as the driver sends them.
  std::vector<Json> ask_all(const std::vector<DevToolsConnection::Command>& commands);
  Json call_on(const std::string& object_id, const std::string& function, const Json& arguments = Json::array());
  std::optional<std::string> object_of(std::string_view element_id);
  /// After input or a script: waits, through the driver, for a navigation
  /// it started.
  void settle_navigation(std::uint64_t navigations_before, bool after_input);

  std::optional<Json> find(const Json& body, std::string_view scope_id, bool many);
  std::optional<Json> click(std::string_view element_id);
  std::optional<Json> send_keys(std::string_view element_id, const Json& body);
  std::optional<Json> script(const Json& body);
  /// What `reader` (a function on the element) says, when it says it surely.
  std::optional<Json> read_element(std::string_view element_id, const std::string& reader,
                                   const Json& arguments = Json::array());
  std::optional<Json> read_page(const char* expression);

  Session& session_;
  std::function<bool()> driver_alive_;
  const std::string target_;  // the page's target id: its window handle and main frame id
  std::string session_path_;  // "/session/<id>"
  std::unique_ptr<DevToolsConnection> devtools_;
  std::mutex mutex_;            // one command at a time
  mutable std::mutex loader_mutex_;
  std::string loader_;          // the main frame's document, as element references name it
  int objects_since_release_ = 0;
  std::unordered_map<std::string, std::string> objects_;  // element reference -> its object in the page
  bool acted_ = false;          // the command under way has sent the page input

  std::atomic<int> dialogs_{0};  // open dialogs, as the page's events tell
  std::atomic<bool> loading_{false};
  std::atomic<bool> in_frame_{false};
  std::atomic<bool> other_window_{false};
  std::atomic<long long> implicit_wait_ms_{0};
  std::atomic<long long> script_timeout_ms_{30000};  // -1: none
  std::atomic<std::uint64_t> navigations_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<long long> command_ns_{0}, screenshot_ns_{0};
};

}  // namespace korvane::webdriver
