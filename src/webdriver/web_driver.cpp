/*
 * Opens a browser session and turns each page operation into a command on the shared Session,
 * whose answer the wire helpers check and convert. The session sits on a local driver service, a
 * supplied remote end with an optional browser program, or a remote URL, and that choice decides
 * what shutdown has to stop. An optional fast route hangs on the session; lookups, title reads and
 * screenshots try it first and fall back to slower routes. The quit_ flag is shared by quit and
 * abort, so only the first of them to run does the shutdown.
 */
#include "webdriver/web_driver.hpp"

#include <fstream>
#include <iterator>
#include <typeinfo>

#include "webdriver/bidi/bidi_remote_end.hpp"
#include "webdriver/devtools/fast_route.hpp"
#include "webdriver/drivers/archive.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/session_wire.hpp"

namespace korvane::webdriver {
using namespace detail;

// ---- WebDriver -------------------------------------------------------------

WebDriver::WebDriver(std::unique_ptr<DriverService> service, const BrowserOptions& options,
                     TransportOptions transport_options)
    : service_(std::move(service)) {
  if (!service_) throw InvalidArgumentException("no driver service given");
  // A service that already runs is used as it is. The start has to come before url() is read for
  // the transport below.
  if (!service_->running()) service_->start();
  try {
    open_session(std::make_shared<HttpTransport>(service_->url(), transport_options), options);
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the service must be stopped
    // here. This also stops a service that was already running when it was handed in.
    service_->stop();
    throw;
  }
}

WebDriver::WebDriver(std::shared_ptr<RemoteEnd> remote_end, std::unique_ptr<BrowserProgram> browser,
                     const BrowserOptions& options)
    : browser_(std::move(browser)) {
  if (!remote_end) throw InvalidArgumentException("no remote end given");
  try {
    open_session(std::move(remote_end), options);
  } catch (...) {
    // The browser program is optional, so it can be null here even though the remote end cannot.
    if (browser_) browser_->stop();
    throw;
  }
}

// There is no service or browser to own here. Setting remote_ makes the destructor leave the
// session open, so a caller who wants it ended must call quit() explicitly.
WebDriver::WebDriver(const std::string& remote_url, const BrowserOptions& options, TransportOptions transport_options)
    : remote_(true) {
  open_session(std::make_shared<HttpTransport>(remote_url, transport_options), options);
}

std::unique_ptr<WebDriver> WebDriver::chrome(const BrowserOptions& options,
                                             const std::optional<std::string>& search_path) {
  ServiceOptions so;
  // The search path is used twice: to locate the executable and again in the options of the
  // service that runs it.
  so.executable = locate_driver("chromedriver", "Chrome", {}, search_path);
  so.search_path = search_path;
  return std::make_unique<WebDriver>(std::make_unique<DriverService>(so), options);
}

std::unique_ptr<WebDriver> WebDriver::remote(const std::string& url, const BrowserOptions& options,
                                             TransportOptions transport_options) {
  return std::make_unique<WebDriver>(url, options, transport_options);
}

// No Session exists yet, so the request goes straight to the transport and the answer is decoded
// by hand. session_ is assigned only in the last step, once an id is known; every failure before
// that leaves as an exception.
void WebDriver::open_session(std::shared_ptr<RemoteEnd> transport, const BrowserOptions& options) {
  const std::string payload = new_session_payload(options).dump();
  const HttpResult result = transport->request(HttpMethod::Post, "/session", payload, false);
  Json value = decode_response(result.status, result.body);
  std::string id = value.is_object() ? string_or_empty(value, "sessionId") : std::string();
  // The id was copied out beforehand, so moving the capabilities out of value loses nothing. An
  // answer without them gives an empty object.
  Json caps = value.is_object() && value.contains("capabilities") ? std::move(value["capabilities"]) : Json::object();
  if (id.empty()) {
    // Hubs that still speak the JSON wire protocol put the id beside "value"
    // (decode_response has checked the body's depth).
    const Json whole = Json::parse(result.body, nullptr, false);
    // For {"sessionId": "abc", "value": {"browserName": "chrome"}} the decoded value holds no id,
    // so "abc" comes from the whole body and value itself becomes the capabilities. Parsing with
    // exceptions turned off yields a discarded value on bad input, which fails the is_object test.
    if (whole.is_object()) id = string_or_empty(whole, "sessionId");
    if (value.is_object()) caps = std::move(value);
  }
  if (id.empty()) throw SessionNotCreatedException("the driver answered without a session id: " + snippet(result.body));
  session_ = std::make_shared<Session>(std::move(transport), std::move(id), std::move(caps));
}

WebDriver::~WebDriver() {
  // Elements may keep the session past this object; the route must not
  // outlive the driver service it asks about.
  session_->set_side_route(nullptr);
  // A session on a remote URL stays open on its hub after this object is gone, unless quit() was
  // called before.
  if (remote_) return;
  try {
    quit();
  } catch (...) {  // destructors must not throw; the service is stopped either way
  }
}

// The service's process takes precedence over the browser's; -1 means this object owns neither, as
// with a remote URL.
platform::ProcessId WebDriver::driver_pid() const {
  if (service_) return service_->pid();
  return browser_ ? browser_->pid() : -1;
}

void WebDriver::quit() {
  // exchange returns the earlier value, so of several calls to quit or abort, even from different
  // threads, exactly one goes on. A later quit() returns without an error, which lets the
  // destructor call it unconditionally.
  if (quit_.exchange(true)) return;
  session_->set_side_route(nullptr);  // the page goes with the session
  // The error from ending the session is held back so that the service and the browser are stopped
  // in any case, and only then reaches the caller.
  std::exception_ptr failure;
  try {
    session_->execute(Command::DeleteSession);
  } catch (...) {
    failure = std::current_exception();
  }
  if (service_) service_->stop();
  if (browser_) browser_->stop();
  if (failure) std::rethrow_exception(failure);
}

// Ends things without going through Session::execute, which may be blocked in another command.
// Stopping the owned process is enough for a local driver; a remote session gets a DELETE over a
// second connection. Because quit_ is set first, a later quit(), including the destructor's, does
// nothing.
void WebDriver::abort() noexcept {
  if (quit_.exchange(true)) return;
  try {
    if (service_) {
      service_->stop();
      return;
    }
    if (browser_) {
      // The browser's connection ends with it, and the blocked call with that.
      browser_->stop();
      return;
    }
    // The session's own connection may be the one the blocked command waits on.
    auto* http = dynamic_cast<HttpTransport*>(&session_->transport());
    // Another kind of remote end offers no base URL to open a second connection to, so nothing is
    // sent.
    if (!http) return;
    // This is a copy, so the shorter limits of 5 s to connect and 10 s per request apply to this
    // one DELETE and leave the session's transport unchanged.
    TransportOptions quick = http->options();  // the same route (proxy) as the session's
    quick.connect_timeout = std::chrono::milliseconds(5'000);
    quick.request_timeout = std::chrono::milliseconds(10'000);
    HttpTransport side(http->base_url(), quick);
    side.request(HttpMethod::Delete, "/session/" + session_->id(), {}, false);
  } catch (...) {
    // Nothing more can be done for a driver that does not answer.
  }
}

// Reads the whole file into memory, packs it as a one-entry zip under its bare file name and sends
// that as base64. The result is the path the hub reports, not the local one.
std::string WebDriver::upload_to_node(const std::filesystem::path& file) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw InvalidArgumentException("cannot read " + file.string());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json answer =
      execute(Command::UploadFile, Json{{"file", base64_encode(zip_one_file(file.filename().string(), content))}});
  // An empty path is refused as well, since the caller could not use it as a file location.
  if (!answer.is_string() || answer.get<std::string>().empty()) {
    throw WebDriverException("the hub answered the file upload without a path: " + answer.dump());
  }
  return answer.get<std::string>();
}

// Calls that return text go through read_string, which throws when the answer is not a string; the
// others discard the answer and report failure only by exception.
void WebDriver::get(const std::string& url) const { session_->execute(Command::Get, Json{{"url", url}}); }
std::string WebDriver::current_url() const { return read_string(*session_, Command::GetCurrentUrl); }
std::string WebDriver::title() const { return read_string(*session_, Command::GetTitle); }
std::string WebDriver::page_source() const { return read_string(*session_, Command::GetPageSource); }
void WebDriver::back() const { session_->execute(Command::Back, Json::object()); }
void WebDriver::forward() const { session_->execute(Command::Forward, Json::object()); }
void WebDriver::refresh() const { session_->execute(Command::Refresh, Json::object()); }

// Tries to find the element and run the follow-up in one go: first on the fast route, then on a
// BiDi remote end, and last as a plain lookup on the driver. The last route never runs `then` and
// leaves done false, so the caller must check done and perform the step itself.
WebElement WebDriver::find_element_then(const By& locator, const AfterFind& then, bool& done) const {
  done = false;
  const Json body = locator_body(locator);
  if (FastRoute* fast = fast_route_of(*session_)) {
    if (auto answer = fast->find_then(body, then, done)) return {session_, element_id_of(*answer)};
  }
  if (auto* bidi = dynamic_cast<bidi::BidiRemoteEnd*>(&session_->transport()))
    return {session_, element_id_of(bidi->find_then(body, then, done))};
  // execute_on_driver skips the side route, which has already had its turn above.
  return {session_, element_id_of(session_->execute_on_driver(Command::FindElement, body))};
}

// Without a fast route this returns nullopt at once, having waited for nothing; the caller then
// has to poll by itself.
std::optional<bool> WebDriver::await_element(const By& locator, std::chrono::milliseconds timeout) const {
  FastRoute* fast = fast_route_of(*session_);
  if (!fast) return std::nullopt;
  return fast->await_presence(locator_body(locator), timeout);
}

// Returns a function that yields the title when called. It captures the session pointer rather
// than this object, so the fallback read still has a session to use if the driver object has gone.
std::function<std::string()> WebDriver::title_with_next_call() const {
  if (FastRoute* fast = fast_route_of(*session_)) {
    if (auto read = fast->read_with_next_call("document.title")) {
      return [session = session_, read] {
        // A missing or non-string value is not an error here; the title is then read with a
        // command of its own.
        if (const auto value = read->value(); value && value->is_string()) return value->get<std::string>();
        return read_string(*session, Command::GetTitle);
      };
    }
  }
  if (auto* bidi = dynamic_cast<bidi::BidiRemoteEnd*>(&session_->transport())) return bidi->title_with_next_call();
  // With neither route available the title is fetched now, and the returned function repeats that
  // text even if the page changes in between.
  return [title = this->title()] { return title; };
}

WebElement WebDriver::find_element(const By& locator) const {
  return {session_, element_id_of(session_->execute(Command::FindElement, locator_body(locator)))};
}

// No match is an empty vector when the driver answers with an empty array, whereas find_element
// needs a reference and throws without one.
std::vector<WebElement> WebDriver::find_elements(const By& locator) const {
  return elements_from(session_, session_->execute(Command::FindElements, locator_body(locator)));
}

WebElement WebDriver::active_element() const {
  return {session_, element_id_of(session_->execute(Command::GetActiveElement))};
}

// The result carries the session along, so element references inside it can later be turned into
// usable elements.
ScriptResult WebDriver::execute_script(const std::string& script, const Json& args) const {
  return {session_, session_->execute(Command::ExecuteScript, script_body(script, args))};
}

ScriptResult WebDriver::execute_async_script(const std::string& script, const Json& args) const {
  return {session_, session_->execute(Command::ExecuteAsyncScript, script_body(script, args))};
}

std::string WebDriver::window_handle() const { return read_string(*session_, Command::GetWindowHandle); }
std::vector<std::string> WebDriver::window_handles() const {
  const Json v = session_->execute(Command::GetWindowHandles);
  std::vector<std::string> handles;
  // Both the list and each handle in it are checked, so a single non-string entry fails the call
  // instead of being skipped.
  if (!v.is_array()) throw WebDriverException("the driver answered getWindowHandles with " + snippet(v.dump()));
  for (const auto& h : v) handles.push_back(as_string(h, Command::GetWindowHandles));
  return handles;
}
void WebDriver::switch_to_window(const std::string& handle) const {
  session_->execute(Command::SwitchToWindow, Json{{"handle", handle}});
}
void WebDriver::close_window() const { session_->execute(Command::CloseWindow); }
Rect WebDriver::window_rect() const { return rect_from(session_->execute(Command::GetWindowRect)); }
// Only the size is in the request; no position is sent.
void WebDriver::set_window_size(int width, int height) const {
  session_->execute(Command::SetWindowRect, Json{{"width", width}, {"height", height}});
}
void WebDriver::maximize_window() const { session_->execute(Command::MaximizeWindow, Json::object()); }
void WebDriver::switch_to_frame(const WebElement& frame) const {
  session_->execute(Command::SwitchToFrame, Json{{"id", frame.reference()}});
}
// A null id selects the top-level page in the W3C protocol, whereas the parent-frame command goes
// up just one level.
void WebDriver::switch_to_default_content() const { session_->execute(Command::SwitchToFrame, Json{{"id", nullptr}}); }
void WebDriver::switch_to_parent_frame() const { session_->execute(Command::SwitchToParentFrame, Json::object()); }

// Only the limits that are set enter the body, so the driver keeps its current value for the rest.
// An implicit wait of 2 s alone sends {"implicit": 2000}.
void WebDriver::set_timeouts(const Timeouts& t) const {
  Json body = Json::object();
  if (t.implicit_wait) body["implicit"] = t.implicit_wait->count();
  if (t.page_load) body["pageLoad"] = t.page_load->count();
  if (t.script) body["script"] = t.script->count();
  session_->execute(Command::SetTimeouts, body);
}

Alert WebDriver::switch_to_alert() const {
  session_->execute(Command::GetAlertText);  // raises NoAlertPresentException when none is open
  // The Alert holds nothing but the session, so it is not tied to the particular dialog found
  // here.
  return Alert(session_);
}

bool WebDriver::devtools_screenshots() const {
  // The flag is cleared once the DevTools capture turns out to be unavailable. use_fast_route asks
  // this method too, so after that even a request to turn the route on removes it.
  if (!devtools_screenshots_) return false;
  const Json& caps = capabilities();
  const auto name = caps.is_object() ? string_or_empty(caps, "browserName") : std::string();
  return name == "chrome" || name == "chromium" || name == "chrome-headless-shell";
}

namespace {

// "http://127.0.0.1:4444/wd/hub" and the like: a driver or hub on this machine.
bool on_this_machine(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return false;
  const std::string_view rest = std::string_view(url).substr(start + 3);
  for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    // The character after the host must be the end, a colon or a slash, so "localhost:4444"
    // matches and "localhost2" does not. The size test comes first and keeps the index within the
    // string.
    if (rest.rfind(host, 0) == 0 && (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace

// Asking again while a route is open keeps that route. Turning it off, or asking on a browser that
// is not Chromium by name, removes it.
void WebDriver::use_fast_route(bool wanted) {
  if (!wanted || !devtools_screenshots()) {
    session_->set_side_route(nullptr);
  } else if (!fast_route_of(*session_)) {
    // The lambda below keeps this raw pointer, so the route must go before the service does; quit
    // and the destructor both clear the route first.
    DriverService* service = service_.get();
    // A hub elsewhere runs the browser on another machine, whose own DevTools
    // endpoint cannot be reached from here; the Grid's proxy to it can.
    const bool nearby = !remote_ || on_this_machine(session_->transport().base_url());
    session_->set_side_route(
        FastRoute::open(*session_, service ? std::function<bool()>([service] { return service->running(); })
                                           : std::function<bool()>(),
                        nearby ? FastRoute::Reach::DebuggerAddress : FastRoute::Reach::GridProxy));
  }
}

// The count lives in the route, so it reads 0 once the route is removed, for example after quit().
std::uint64_t WebDriver::fast_route_answers() const {
  const FastRoute* fast = fast_route_of(*session_);
  return fast ? fast->answered() : 0;
}

WebDriver::RoundTrips WebDriver::round_trips() const {
  RoundTrips trips;
  trips.driver = session_->transport().requests();
  trips.connections = session_->transport().connections();
  if (const FastRoute* fast = fast_route_of(*session_)) trips.devtools = fast->round_trips();
  return trips;
}

// nullopt means no picture was taken by this route, and the caller has to choose another way. The
// flag alone is tested because use_fast_route checks the browser name before it installs a route.
std::optional<std::vector<std::uint8_t>> WebDriver::marked_screenshot_png(const WebElement& element) const {
  FastRoute* fast = fast_route_of(*session_);
  if (!fast || !devtools_screenshots_) return std::nullopt;
  auto data = fast->marked_screenshot_base64(element.id());
  if (!data) return std::nullopt;
  return decode_screenshot(Json(std::move(*data)));
}

// Tries three sources in order: the fast route, the DevTools command through the driver, and the
// W3C command. A fast route that declines simply falls through to the next.
std::vector<std::uint8_t> WebDriver::screenshot_png() const {
  FastRoute* fast = fast_route_of(*session_);
  if (fast && devtools_screenshots_) {
    if (auto data = fast->screenshot_base64()) return decode_screenshot(Json(std::move(*data)));
  }
  if (devtools_screenshots()) {
    // The W3C command encodes the PNG at full compression, which is most of
    // its time; asking for speed keeps the pixels and the size and only makes
    // the file larger.
    static const Json kCapture = {
        {"cmd", "Page.captureScreenshot"},
        {"params", {{"format", "png"}, {"captureBeyondViewport", false}, {"optimizeForSpeed", true}}}};
    try {
      const Json value = session_->execute(Command::ExecuteCdpCommand, kCapture);
      if (value.is_object() && value.contains("data")) return decode_screenshot(value["data"]);
      devtools_screenshots_ = false;  // an answer of another shape: not the driver we know
    } catch (const WebDriverException& e) {
      // A driver or hub without the endpoint says so (or fails without a
      // code): the W3C command from now on. Typed errors (an open dialog, a
      // closed window, a lost session) are the same on both routes and are
      // reported as they are.
      const bool not_offered = dynamic_cast<const UnknownCommandException*>(&e) != nullptr ||
                               dynamic_cast<const UnknownMethodException*>(&e) != nullptr ||
                               typeid(e) == typeid(WebDriverException);
      // typeid compares the exact type, since a cast to the base class would match every error
      // caught here. The bare throw passes the original typed exception on.
      if (!not_offered) throw;
      // Remembering the refusal spares later screenshots the failed attempt; this one continues
      // with the W3C command below.
      devtools_screenshots_ = false;
    }
  }
  return decode_screenshot(session_->execute(Command::TakeScreenshot));
}

void WebDriver::perform_actions(const Json& actions) const {
  session_->execute(Command::PerformActions, Json{{"actions", actions}});
}
// In the W3C protocol this lets go of keys and buttons that perform_actions left pressed.
void WebDriver::release_actions() const { session_->execute(Command::ReleaseActions); }

}  // namespace korvane::webdriver
