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
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "webdriver/capabilities.hpp"
#include "webdriver/commands.hpp"
#include "webdriver/devtools/devtools.hpp"
#include "webdriver/session.hpp"

namespace korvane::webdriver {


/// Whether a Grid's DevTools proxy ("se:cdp") is served by the hub the
/// session runs on (same host and port): the only proxy the route uses.
bool grid_proxy_on_hub(const std::string& proxy_url, const std::string& hub_url);

class FastRoute final : public SideRoute {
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
                                  std::string_view name = {}) override;
  using AfterFind = webdriver::AfterFind;
  /// A find of one element (from the page) followed by `then`: the find's
  /// W3C answer, or nullopt for the driver's route. `done` tells whether
  /// `then` happened (only ever with an answer).
  std::optional<Json> find_then(const Json& body, const AfterFind& then, bool& done);

  /// Waits in the page, in one call, until a find of one element (from the
  /// page) would find one or `timeout` has passed: true when it appeared,
  /// false when not, nullopt when the route cannot wait for it (the caller
  /// polls as before).
  std::optional<bool> await_presence(const Json& body, std::chrono::milliseconds timeout);

  /// A read of the page that goes out with the route's next call to the page
  /// instead of a call of its own: answered in order, as if asked just
  /// before that call. Any request to the driver sends it first.
  class PendingRead {
   public:
    /// The value once it has been read (waits for the call it went with);
    /// nullopt when the route could not read it and the driver must.
    std::optional<Json> value();

   private:
    friend class FastRoute;
    std::string expression;
    std::mutex mutex;
    std::condition_variable ready;
    enum class State { Waiting, Answered, Failed } state = State::Waiting;
    Json answer;
    std::function<void()> flush;
    void settle(State s, Json a = nullptr);
  };
  /// nullptr when the route cannot take the read now (the caller reads at once).
  std::shared_ptr<PendingRead> read_with_next_call(const char* expression);

  /// Whether the route can take a command now (no dialog, no load under
  /// way, the top-level page of its own window selected, the driver alive).
  bool usable() const;
  /// One round trip over the route's DevTools connection: every event the
  /// page sent before it has been heard when it returns. Through a Grid's
  /// DevTools proxy the events of a navigation can arrive after the driver's
  /// answer to the command that caused it; until then the route leaves the
  /// page's commands to the driver (tests that count the route's answers).
  void catch_up();

  /// The viewport as base64 PNG over DevTools, or nullopt for the driver's route.
  std::optional<std::string> screenshot_base64();
  /// The step's red border drawn on the element and the viewport taken right
  /// after it, in one call; nullopt when the route cannot (the caller draws
  /// and takes them on its own).
  std::optional<std::string> marked_screenshot_base64(std::string_view element_id);
  /// Round trips over the route's DevTools connection so far.
  std::uint64_t round_trips() const { return devtools_->round_trips(); }
  /// How many commands the route has answered so far.
  std::uint64_t answered() const { return answered_; }
  /// How often the wait for the page to handle input ended by its safety
  /// timer instead of the input's own event (each costs that timer's time).
  std::uint64_t input_waits_timed_out() const { return input_waits_timed_out_; }
  /// Time the route has spent on commands (answered or handed on) and on
  /// screenshots, for measuring where a step's time goes.
  std::chrono::nanoseconds command_time() const { return std::chrono::nanoseconds(command_ns_.load()); }
  std::chrono::nanoseconds screenshot_time() const { return std::chrono::nanoseconds(screenshot_ns_.load()); }

 private:
  using Connector = std::function<std::unique_ptr<DevToolsConnection>(DevToolsConnection::EventListener)>;
  FastRoute(Session& session, const Connector& connect, const std::string& target, std::function<bool()> driver_alive);
  void on_event(const std::string& method, const Json& params);
  void observe(HttpMethod method, const std::string& path, std::string_view body, long status);
  void note_script_timeout(const Json& value);

  /// One call to the page; gives up (DialogOpened) when a dialog opens meanwhile.
  Json ask(std::string_view method, const Json& params = Json::object());
  /// Several calls sent at once and answered in order: the input events of
  /// one action go so, as the driver sends them. Reads waiting for the next
  /// call go first, in the same batch.
  std::vector<Json> ask_all(const std::vector<DevToolsConnection::Command>& commands);
  /// Sends the waiting reads on their own (before a driver request).
  void flush_pending();
  /// Sends the input events and, when a watch for them was armed in the
  /// page beforehand, in the same batch a wait that ends one task after the
  /// page has handled the last of them (else that wait follows the events'
  /// answers); then follows a navigation they started.
  void send_input(std::vector<DevToolsConnection::Command> events, std::uint64_t navigations_before, bool armed);
  Json call_on(const std::string& object_id, const std::string& function, const Json& arguments = Json::array());
  std::optional<std::string> object_of(std::string_view element_id);
  /// After input or a script: waits, through the driver, for a navigation
  /// it started.
  void settle_navigation(std::uint64_t navigations_before, bool after_input);

  std::optional<Json> find(const Json& body, std::string_view scope_id, bool many, const AfterFind& then, bool* done);
  std::optional<Json> click(std::string_view element_id, std::optional<std::tuple<double, double, bool>> known_point);
  std::optional<Json> send_keys(std::string_view element_id, const Json& body, bool focused_already);
  std::optional<Json> displayed(std::string_view element_id);
  void release_objects_now_and_then();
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

  // What a call already learnt for the commands the step sends next: the
  // enabled state and click point found with "displayed"; "displayed" with
  // them and the screenshot found with the find before a click; the focus
  // found with the find before typing. Good only for the very next commands,
  // on the same element and document, with nothing sent to the driver between.
  struct Ahead {
    std::string element;
    bool displayed = false;
    std::optional<std::string> screenshot;  // base64 PNG of the viewport
    std::optional<Json> enabled;
    std::optional<std::tuple<double, double, bool>> point;  // and whether the release is watched
    std::optional<std::string> typing;               // focused and armed for these keys
    std::uint64_t navigations = 0;
    std::chrono::steady_clock::time_point when;
  };
  std::optional<Ahead> ahead_;
  std::atomic<std::uint64_t> driver_requests_{0};
  std::uint64_t ahead_requests_ = 0;
  /// The look-ahead for `element` if it is still good, else none (and it is dropped).
  Ahead* ahead_for(std::string_view element);
  /// What "displayed" answered with a click's point (or nullopt): `ahead`.
  void look_ahead(std::string_view element, const Json& ahead);

  std::mutex pending_mutex_;
  std::vector<std::shared_ptr<PendingRead>> pending_;
  std::atomic<std::uint64_t> input_waits_timed_out_{0};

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

/// The session's fast route, or nullptr when it has none.
inline FastRoute* fast_route_of(const Session& session) { return dynamic_cast<FastRoute*>(session.side_route()); }

}  // namespace korvane::webdriver
