#include "webdriver/session.hpp"

#include "webdriver/fast_route.hpp"
#include "webdriver/png_crop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <typeinfo>

#include "webdriver/errors.hpp"
#include "webdriver/service.hpp"

namespace korvane::webdriver {
namespace {

std::string snippet(std::string_view body) {
  constexpr std::size_t kMax = 200;
  return body.size() <= kMax ? std::string(body) : std::string(body.substr(0, kMax)) + "...";
}

std::string string_or_empty(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json locator_body(const By& locator) {
  const By w3c = to_w3c(locator);
  return Json{{"using", w3c.strategy}, {"value", w3c.value}};
}

std::string element_id_of(const Json& value) {
  if (value.is_object()) {
    if (auto it = value.find(kElementKey); it != value.end() && it->is_string()) return it->get<std::string>();
    // Older remote ends still answer with the JSON wire protocol's key.
    if (auto it = value.find("ELEMENT"); it != value.end() && it->is_string()) return it->get<std::string>();
  }
  throw WebDriverException("the driver answered without an element reference: " + snippet(value.dump()));
}

std::vector<WebElement> elements_from(const std::shared_ptr<Session>& session, const Json& value) {
  std::vector<WebElement> out;
  if (!value.is_array())
    throw WebDriverException("the driver answered without an element list: " + snippet(value.dump()));
  out.reserve(value.size());
  for (const auto& item : value) out.emplace_back(session, element_id_of(item));
  return out;
}

Json script_body(const std::string& script, const Json& args) {
  if (!args.is_array()) throw InvalidArgumentException("script arguments must be a JSON array");
  return Json{{"script", script}, {"args", args}};
}

std::vector<std::uint8_t> decode_screenshot(const Json& value) {
  if (!value.is_string()) throw ScreenshotException("the driver answered without screenshot data");
  return base64_decode(value.get_ref<const std::string&>());
}

// Typed reads of an answer: a driver that answers with the wrong JSON type is
// a driver fault, reported as such rather than as a JSON library error.
std::string as_string(const Json& v, Command command) {
  if (!v.is_string())
    throw WebDriverException("the driver answered " + std::string(route_of(command).name) + " with " +
                             snippet(v.dump()));
  return v.get<std::string>();
}

bool as_bool(const Json& v, Command command) {
  if (!v.is_boolean())
    throw WebDriverException("the driver answered " + std::string(route_of(command).name) + " with " +
                             snippet(v.dump()));
  return v.get<bool>();
}

std::string read_string(Session& session, Command command, std::string_view element_id = {},
                        std::string_view name = {}) {
  return as_string(session.execute(command, nullptr, element_id, name), command);
}

bool read_bool(Session& session, Command command, std::string_view element_id) {
  return as_bool(session.execute(command, nullptr, element_id), command);
}

Rect rect_from(const Json& v) {
  Rect r;
  r.x = v.value("x", 0.0);
  r.y = v.value("y", 0.0);
  r.width = v.value("width", 0.0);
  r.height = v.value("height", 0.0);
  return r;
}

}  // namespace

Json decode_response(long status, std::string_view body) {
  // Copying, comparing and printing a value recurse once per level, so an
  // answer nesting deeper than any driver's is refused while it is parsed
  // (the parser itself keeps its own stack).
  constexpr int kMaxDepth = 1000;
  bool too_deep = false;
  Json parsed = Json::parse(
      body.begin(), body.end(),
      [&](int depth, Json::parse_event_t, Json&) {
        too_deep = too_deep || depth > kMaxDepth;
        return !too_deep;
      },
      false);
  if (too_deep) {
    throw WebDriverException("HTTP " + std::to_string(status) + " with a body that nests deeper than " +
                             std::to_string(kMaxDepth) + " levels");
  }
  if (parsed.is_discarded()) {
    if (status >= 200 && status < 300 && body.find_first_not_of(" \r\n\t") == std::string_view::npos) return nullptr;
    throw WebDriverException("HTTP " + std::to_string(status) + " with a body that is not JSON: " + snippet(body));
  }
  Json value = parsed.is_object() && parsed.contains("value") ? std::move(parsed["value"]) : Json(nullptr);
  const bool has_error = value.is_object() && value.contains("error") && value["error"].is_string();
  if (status >= 200 && status < 300 && !has_error) return value;
  if (has_error) {
    raise_error(value["error"].get<std::string>(), string_or_empty(value, "message"),
                string_or_empty(value, "stacktrace"));
  }
  throw WebDriverException("HTTP " + std::to_string(status) + " without a W3C error: " + snippet(body));
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = table[c];
    if (v < 0 || padding) throw InvalidArgumentException("invalid base64 data");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bits >= 6) throw InvalidArgumentException("truncated base64 data");
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    for (const int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}


// ---- Session ---------------------------------------------------------------

Session::Session(std::shared_ptr<HttpTransport> transport, std::string id, Json capabilities)
    : transport_(std::move(transport)), id_(std::move(id)), capabilities_(std::move(capabilities)) {}

Session::~Session() = default;

void Session::set_fast_route(std::unique_ptr<FastRoute> route) { fast_route_ = std::move(route); }

Json Session::execute(Command command, const Json& body, std::string_view element_id, std::string_view name) {
  if (fast_route_) {
    if (auto answer = fast_route_->try_execute(command, body, element_id, name)) return std::move(*answer);
  }
  return execute_on_driver(command, body, element_id, name);
}

Json Session::execute_on_driver(Command command, const Json& body, std::string_view element_id, std::string_view name) {
  const CommandRoute& route = route_of(command);
  const std::string path = fill_path(route.path, {{"sessionId", id_}, {"elementId", element_id}, {"name", name}});
  std::string payload;
  if (route.method == HttpMethod::Post) payload = body.is_null() ? std::string("{}") : body.dump();
  const HttpResult result = transport_->request(route.method, path, payload, route.idempotent);
  return decode_response(result.status, result.body);
}

// ---- WebElement ------------------------------------------------------------

WebElement WebElement::find_element(const By& locator) const {
  return {session_, element_id_of(session_->execute(Command::FindChildElement, locator_body(locator), id_))};
}

std::vector<WebElement> WebElement::find_elements(const By& locator) const {
  return elements_from(session_, session_->execute(Command::FindChildElements, locator_body(locator), id_));
}

void WebElement::click() const { session_->execute(Command::ElementClick, Json::object(), id_); }
void WebElement::clear() const { session_->execute(Command::ElementClear, Json::object(), id_); }
// WebKitGTK's driver (its browser answers as "MiniBrowser"), whose few
// departures from the W3C rules this client makes up for.
static bool webkitgtk_session(const Session& session) {
  const Json& caps = session.capabilities();
  return caps.is_object() && string_or_empty(caps, "browserName") == "MiniBrowser";
}

void WebElement::send_keys(std::string_view text) const {
  if (text.empty() && webkitgtk_session(*session_)) {
    // An empty text only focuses the element; WebKit's driver refuses it as
    // an invalid argument.
    session_->execute(Command::ExecuteScript, Json{{"script", "arguments[0].focus();"}, {"args", Json::array({reference()})}});
    return;
  }
  if (webkitgtk_session(*session_) && text.find('\n') != std::string_view::npos) {
    // chromedriver types a line feed as the Enter key (a form is submitted,
    // a text area gets its new line); WebKit's driver types the character,
    // which submits nothing. Enter (U+E007) does the same on both.
    std::string keys;
    for (const char c : text) {
      if (c == '\n')
        keys += "\xee\x80\x87";
      else
        keys += c;
    }
    session_->execute(Command::ElementSendKeys, Json{{"text", keys}}, id_);
    return;
  }
  session_->execute(Command::ElementSendKeys, Json{{"text", std::string(text)}}, id_);
}

std::string WebElement::text() const { return read_string(*session_, Command::GetElementText, id_); }
std::string WebElement::tag_name() const { return read_string(*session_, Command::GetElementTagName, id_); }

std::optional<std::string> WebElement::attribute(std::string_view name) const {
  const Json v = session_->execute(Command::GetElementAttribute, nullptr, id_, name);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

Json WebElement::property(std::string_view name) const {
  return session_->execute(Command::GetElementProperty, nullptr, id_, name);
}

std::string WebElement::css_value(std::string_view name) const {
  return read_string(*session_, Command::GetElementCssValue, id_, name);
}

Rect WebElement::rect() const { return rect_from(session_->execute(Command::GetElementRect, nullptr, id_)); }
bool WebElement::is_displayed() const { return read_bool(*session_, Command::IsElementDisplayed, id_); }
bool WebElement::is_enabled() const { return read_bool(*session_, Command::IsElementEnabled, id_); }
bool WebElement::is_selected() const { return read_bool(*session_, Command::IsElementSelected, id_); }

std::vector<std::uint8_t> WebElement::screenshot_png() const {
  if (!webkitgtk_session(*session_))
    return decode_screenshot(session_->execute(Command::TakeElementScreenshot, nullptr, id_));
  // WebKitGTK's own element screenshot comes back as an all-black picture
  // of the element's size (under Xvfb, without GPU compositing): the element
  // is cut from the viewport's picture instead, as the W3C command would
  // take it (scrolled into view first, in device pixels).
  Json args = Json::array({reference()});
  // The box is read two frames after the scroll: the driver's picture of
  // the viewport shows the page as last painted.
  const Json box = session_->execute(
      Command::ExecuteAsyncScript,
      Json{{"script",
            "const e = arguments[0], done = arguments[arguments.length - 1];"
            "e.scrollIntoView({block: 'end', inline: 'nearest'});"
            "requestAnimationFrame(() => requestAnimationFrame(() => {"
            "  const r = e.getBoundingClientRect(), d = window.devicePixelRatio || 1;"
            "  done([r.left * d, r.top * d, r.width * d, r.height * d]);"
            "}));"},
           {"args", args}});
  if (!box.is_array() || box.size() != 4 || !std::all_of(box.begin(), box.end(), [](const Json& v) { return v.is_number(); }))
    throw ScreenshotException("the element's box could not be read");
  const auto px = [&](std::size_t i) { return static_cast<long>(std::lround(box[i].get<double>())); };
  if (px(2) <= 0 || px(3) <= 0) throw ScreenshotException("the element has no size: nothing of it can be captured");
  const auto page = decode_screenshot(session_->execute(Command::TakeScreenshot));
  return crop_png(std::string_view(reinterpret_cast<const char*>(page.data()), page.size()), px(0), px(1), px(2), px(3));
}

Json WebElement::reference() const { return Json{{std::string(kElementKey), id_}}; }

void to_json(Json& j, const WebElement& element) { j = element.reference(); }

// ---- ScriptResult / Alert --------------------------------------------------

bool is_element_reference(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains(kElementKey) &&
         value[std::string(kElementKey)].is_string();
}

ScriptResult ScriptResult::operator[](std::size_t index) const {
  if (!value_.is_array() || index >= value_.size())
    throw InvalidArgumentException("script result has no item " + std::to_string(index) + ": " + snippet(value_.dump()));
  return {session_, value_[index]};
}

ScriptResult ScriptResult::operator[](const std::string& key) const {
  if (!value_.is_object() || !value_.contains(key))
    throw InvalidArgumentException("script result has no member \"" + key + "\": " + snippet(value_.dump()));
  return {session_, value_[key]};
}

bool ScriptResult::is_element() const { return is_element_reference(value_); }

WebElement ScriptResult::as_element() const {
  if (!is_element()) throw InvalidArgumentException("script result is not an element: " + snippet(value_.dump()));
  return {session_, element_id_of(value_)};
}

std::vector<WebElement> ScriptResult::elements() const {
  std::vector<WebElement> out;
  if (!value_.is_array()) return out;
  for (const auto& item : value_)
    if (is_element_reference(item)) out.emplace_back(session_, element_id_of(item));
  return out;
}

std::string Alert::text() const {
  const Json v = session_->execute(Command::GetAlertText);
  return v.is_string() ? v.get<std::string>() : std::string();
}
void Alert::accept() const { session_->execute(Command::AcceptAlert, Json::object()); }
void Alert::dismiss() const { session_->execute(Command::DismissAlert, Json::object()); }
void Alert::send_keys(std::string_view text) const {
  session_->execute(Command::SendAlertText, Json{{"text", std::string(text)}});
}

// ---- WebDriver -------------------------------------------------------------

WebDriver::WebDriver(std::unique_ptr<DriverService> service, const BrowserOptions& options,
                     TransportOptions transport_options)
    : service_(std::move(service)) {
  if (!service_) throw InvalidArgumentException("no driver service given");
  if (!service_->running()) service_->start();
  try {
    open_session(service_->url(), options, transport_options);
  } catch (...) {
    service_->stop();
    throw;
  }
}

WebDriver::WebDriver(const std::string& remote_url, const BrowserOptions& options, TransportOptions transport_options)
    : remote_(true) {
  open_session(remote_url, options, transport_options);
}

std::unique_ptr<WebDriver> WebDriver::chrome(const BrowserOptions& options,
                                             const std::optional<std::string>& search_path) {
  ServiceOptions so;
  so.executable = locate_driver("chromedriver", "Chrome", {}, search_path);
  so.search_path = search_path;
  return std::make_unique<WebDriver>(std::make_unique<DriverService>(so), options);
}

std::unique_ptr<WebDriver> WebDriver::remote(const std::string& url, const BrowserOptions& options,
                                             TransportOptions transport_options) {
  return std::make_unique<WebDriver>(url, options, transport_options);
}

void WebDriver::open_session(const std::string& url, const BrowserOptions& options,
                             TransportOptions transport_options) {
  auto transport = std::make_shared<HttpTransport>(url, transport_options);
  const std::string payload = new_session_payload(options).dump();
  const HttpResult result = transport->request(HttpMethod::Post, "/session", payload, false);
  Json value = decode_response(result.status, result.body);
  std::string id = value.is_object() ? string_or_empty(value, "sessionId") : std::string();
  Json caps = value.is_object() && value.contains("capabilities") ? std::move(value["capabilities"]) : Json::object();
  if (id.empty()) {
    // Hubs that still speak the JSON wire protocol put the id beside "value"
    // (decode_response has checked the body's depth).
    const Json whole = Json::parse(result.body, nullptr, false);
    if (whole.is_object()) id = string_or_empty(whole, "sessionId");
    if (value.is_object()) caps = std::move(value);
  }
  if (id.empty()) throw SessionNotCreatedException("the driver answered without a session id: " + snippet(result.body));
  session_ = std::make_shared<Session>(std::move(transport), std::move(id), std::move(caps));
}

WebDriver::~WebDriver() {
  // Elements may keep the session past this object; the route must not
  // outlive the driver service it asks about.
  session_->set_fast_route(nullptr);
  if (remote_) return;
  try {
    quit();
  } catch (...) {  // destructors must not throw; the service is stopped either way
  }
}

platform::ProcessId WebDriver::driver_pid() const { return service_ ? service_->pid() : -1; }

void WebDriver::quit() {
  if (quit_.exchange(true)) return;
  session_->set_fast_route(nullptr);  // the page goes with the session
  std::exception_ptr failure;
  try {
    session_->execute(Command::DeleteSession);
  } catch (...) {
    failure = std::current_exception();
  }
  if (service_) service_->stop();
  if (failure) std::rethrow_exception(failure);
}

void WebDriver::abort() noexcept {
  if (quit_.exchange(true)) return;
  try {
    if (service_) {
      service_->stop();
      return;
    }
    // The session's own connection may be the one the blocked command waits on.
    TransportOptions quick = session_->transport().options();  // the same route (proxy) as the session's
    quick.connect_timeout = std::chrono::milliseconds(5'000);
    quick.request_timeout = std::chrono::milliseconds(10'000);
    HttpTransport side(session_->transport().base_url(), quick);
    side.request(HttpMethod::Delete, "/session/" + session_->id(), {}, false);
  } catch (...) {
    // Nothing more can be done for a driver that does not answer.
  }
}

std::string WebDriver::upload_to_node(const std::filesystem::path& file) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw InvalidArgumentException("cannot read " + file.string());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json answer =
      execute(Command::UploadFile, Json{{"file", base64_encode(zip_one_file(file.filename().string(), content))}});
  if (!answer.is_string() || answer.get<std::string>().empty()) {
    throw WebDriverException("the hub answered the file upload without a path: " + answer.dump());
  }
  return answer.get<std::string>();
}

void WebDriver::get(const std::string& url) const { session_->execute(Command::Get, Json{{"url", url}}); }
std::string WebDriver::current_url() const { return read_string(*session_, Command::GetCurrentUrl); }
std::string WebDriver::title() const { return read_string(*session_, Command::GetTitle); }
std::string WebDriver::page_source() const { return read_string(*session_, Command::GetPageSource); }
void WebDriver::back() const { session_->execute(Command::Back, Json::object()); }
void WebDriver::forward() const { session_->execute(Command::Forward, Json::object()); }
void WebDriver::refresh() const { session_->execute(Command::Refresh, Json::object()); }

WebElement WebDriver::find_element_then(const By& locator, const AfterFind& then, bool& done) const {
  done = false;
  const Json body = locator_body(locator);
  if (FastRoute* fast = session_->fast_route()) {
    if (auto answer = fast->find_then(body, then, done)) return {session_, element_id_of(*answer)};
  }
  return {session_, element_id_of(session_->execute_on_driver(Command::FindElement, body))};
}

std::function<std::string()> WebDriver::title_with_next_call() const {
  if (FastRoute* fast = session_->fast_route()) {
    if (auto read = fast->read_with_next_call("document.title")) {
      return [session = session_, read] {
        if (const auto value = read->value(); value && value->is_string()) return value->get<std::string>();
        return read_string(*session, Command::GetTitle);
      };
    }
  }
  return [title = this->title()] { return title; };
}

WebElement WebDriver::find_element(const By& locator) const {
  return {session_, element_id_of(session_->execute(Command::FindElement, locator_body(locator)))};
}

std::vector<WebElement> WebDriver::find_elements(const By& locator) const {
  return elements_from(session_, session_->execute(Command::FindElements, locator_body(locator)));
}

WebElement WebDriver::active_element() const {
  return {session_, element_id_of(session_->execute(Command::GetActiveElement))};
}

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
  if (!v.is_array()) throw WebDriverException("the driver answered getWindowHandles with " + snippet(v.dump()));
  for (const auto& h : v) handles.push_back(as_string(h, Command::GetWindowHandles));
  return handles;
}
void WebDriver::switch_to_window(const std::string& handle) const {
  session_->execute(Command::SwitchToWindow, Json{{"handle", handle}});
}
void WebDriver::close_window() const { session_->execute(Command::CloseWindow); }
Rect WebDriver::window_rect() const { return rect_from(session_->execute(Command::GetWindowRect)); }
void WebDriver::set_window_size(int width, int height) const {
  session_->execute(Command::SetWindowRect, Json{{"width", width}, {"height", height}});
}
void WebDriver::maximize_window() const { session_->execute(Command::MaximizeWindow, Json::object()); }
void WebDriver::switch_to_frame(const WebElement& frame) const {
  session_->execute(Command::SwitchToFrame, Json{{"id", frame.reference()}});
}
void WebDriver::switch_to_default_content() const { session_->execute(Command::SwitchToFrame, Json{{"id", nullptr}}); }
void WebDriver::switch_to_parent_frame() const { session_->execute(Command::SwitchToParentFrame, Json::object()); }

void WebDriver::set_timeouts(const Timeouts& t) const {
  Json body = Json::object();
  if (t.implicit_wait) body["implicit"] = t.implicit_wait->count();
  if (t.page_load) body["pageLoad"] = t.page_load->count();
  if (t.script) body["script"] = t.script->count();
  session_->execute(Command::SetTimeouts, body);
}

Alert WebDriver::switch_to_alert() const {
  session_->execute(Command::GetAlertText);  // raises NoAlertPresentException when none is open
  return Alert(session_);
}

bool WebDriver::devtools_screenshots() const {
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
    if (rest.rfind(host, 0) == 0 && (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace

void WebDriver::use_fast_route(bool wanted) {
  if (!wanted || !devtools_screenshots()) {
    session_->set_fast_route(nullptr);
  } else if (!session_->fast_route()) {
    DriverService* service = service_.get();
    // A hub elsewhere runs the browser on another machine, whose own DevTools
    // endpoint cannot be reached from here; the Grid's proxy to it can.
    const bool nearby = !remote_ || on_this_machine(session_->transport().base_url());
    session_->set_fast_route(
        FastRoute::open(*session_, service ? std::function<bool()>([service] { return service->running(); })
                                           : std::function<bool()>(),
                        nearby ? FastRoute::Reach::DebuggerAddress : FastRoute::Reach::GridProxy));
  }
}

std::uint64_t WebDriver::fast_route_answers() const {
  const FastRoute* fast = session_->fast_route();
  return fast ? fast->answered() : 0;
}

WebDriver::RoundTrips WebDriver::round_trips() const {
  RoundTrips trips;
  trips.driver = session_->transport().requests();
  trips.connections = session_->transport().connections();
  if (const FastRoute* fast = session_->fast_route()) trips.devtools = fast->round_trips();
  return trips;
}

std::vector<std::uint8_t> WebDriver::screenshot_png() const {
  FastRoute* fast = session_->fast_route();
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
      if (!not_offered) throw;
      devtools_screenshots_ = false;
    }
  }
  return decode_screenshot(session_->execute(Command::TakeScreenshot));
}

void WebDriver::perform_actions(const Json& actions) const {
  session_->execute(Command::PerformActions, Json{{"actions", actions}});
}
void WebDriver::release_actions() const { session_->execute(Command::ReleaseActions); }

}  // namespace korvane::webdriver
