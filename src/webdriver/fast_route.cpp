#include "webdriver/fast_route.hpp"

#include "webdriver/session.hpp"

#include <chrono>

namespace korvane::webdriver {
namespace {

constexpr const char* kObjectGroup = "korvane-fast-route";
// Objects the route asked for stay alive in the page until released.
constexpr int kReleaseEvery = 200;

// A dialog opened while the route waited for the page.
struct DialogOpened {};

// The in-view centre of the element's first box, scrolled into view first
// when it is not there, where a click lands; null for anything the W3C
// click treats otherwise (gone, no box, covered, option, select, file input),
// which the driver then handles.
constexpr const char* kClickPoint = R"(function () {
  if (!this.isConnected || this.nodeType !== 1) return null;
  const tag = this.localName;
  if (tag === 'option' || tag === 'select' || tag === 'datalist' || (tag === 'input' && this.type === 'file')) return null;
  const centre = () => {
    const boxes = this.getClientRects();
    if (!boxes.length) return null;
    const b = boxes[0];
    const left = Math.max(0, b.left), right = Math.min(window.innerWidth, b.right);
    const top = Math.max(0, b.top), bottom = Math.min(window.innerHeight, b.bottom);
    if (right <= left || bottom <= top) return null;
    return [Math.floor((left + right) / 2), Math.floor((top + bottom) / 2)];
  };
  let point = centre();
  if (!point) {
    if (!this.getClientRects().length) return null;
    this.scrollIntoView({block: 'end', inline: 'nearest'});
    point = centre();
    if (!point) return null;
  }
  const hit = document.elementFromPoint(point[0], point[1]);
  if (!hit || (hit !== this && !this.contains(hit))) return null;
  return point;
})";

// Focuses a text field for typing as the W3C command does (the caret after
// its content when it was not focused); false for anything else (another
// kind of element, disabled, read-only, hidden), which the driver handles.
constexpr const char* kFocusForTyping = R"(function () {
  if (!this.isConnected || this.nodeType !== 1) return false;
  const tag = this.localName;
  const textual = tag === 'textarea' ||
      (tag === 'input' && ['text', 'search', 'email', 'url', 'tel', 'password', 'number'].indexOf(this.type) >= 0);
  if (!textual || this.disabled || this.readOnly) return false;
  if (!this.getClientRects().length || window.getComputedStyle(this).visibility !== 'visible') return false;
  const boxes = this.getClientRects(), b = boxes[0];
  if (b.bottom <= 0 || b.top >= window.innerHeight || b.right <= 0 || b.left >= window.innerWidth) {
    this.scrollIntoView({block: 'end', inline: 'nearest'});
  }
  if (document.activeElement !== this) {
    this.focus();
    if (this.type !== 'number' && this.type !== 'email') {
      try {
        const end = this.value.length;
        this.setSelectionRange(end, end);
      } catch (e) {}
    }
  }
  return document.activeElement === this;
})";

// The first element the locator finds in the page's document, or null.
constexpr const char* kFind = R"((function (using, value) {
  if (using === 'xpath') {
    const node = document.evaluate(value, document, null, 9, null).singleNodeValue;
    return node && node.nodeType === 1 ? node : null;
  }
  return document.querySelector(value);
}))";

// The code points of UTF-8 text as UTF-8 pieces; empty on bad UTF-8.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return {};
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::uint32_t code_point(const std::string& c) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c[i])); };
  switch (c.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Key events for one character as a US keyboard gives it where it has the
// key (letters, digits, space), else the character alone.
std::pair<Json, Json> key_events(const std::string& c) {
  Json down{{"type", "keyDown"}, {"text", c}, {"unmodifiedText", c}, {"key", c}};
  Json up{{"type", "keyUp"}, {"key", c}};
  if (c.size() == 1) {
    const char ch = c[0];
    std::string code;
    int key_code = 0;
    if (ch >= 'a' && ch <= 'z') code = std::string("Key") + static_cast<char>(ch - 'a' + 'A'), key_code = ch - 'a' + 'A';
    if (ch >= 'A' && ch <= 'Z') code = std::string("Key") + ch, key_code = ch;
    if (ch >= '0' && ch <= '9') code = std::string("Digit") + ch, key_code = ch;
    if (ch == ' ') code = "Space", key_code = 32;
    if (!code.empty()) {
      for (Json* e : {&down, &up}) {
        (*e)["code"] = code;
        (*e)["windowsVirtualKeyCode"] = key_code;
        if (ch >= 'A' && ch <= 'Z') (*e)["modifiers"] = 8;  // shift
      }
    }
  }
  return {down, up};
}

}  // namespace

std::unique_ptr<FastRoute> FastRoute::open(Session& session, std::function<bool()> driver_alive) {
  const std::string address = debugger_address(session.capabilities());
  if (address.empty()) return nullptr;
  try {
    const Json handle = session.execute(Command::GetWindowHandle);
    if (!handle.is_string()) return nullptr;
    return std::unique_ptr<FastRoute>(
        new FastRoute(session, address, handle.get<std::string>(), std::move(driver_alive)));
  } catch (const std::exception&) {
    return nullptr;  // the driver's route is always there
  }
}

FastRoute::FastRoute(Session& session, const std::string& address, const std::string& target,
                     std::function<bool()> driver_alive)
    : session_(session),
      driver_alive_(std::move(driver_alive)),
      target_(target),
      session_path_("/session/" + session.id()) {
  const Json& timeouts = session.capabilities().is_object() ? session.capabilities().value("timeouts", Json::object())
                                                           : Json::object();
  implicit_wait_ms_ = timeouts.is_object() ? timeouts.value("implicit", 0LL) : 0LL;
  devtools_ = std::make_unique<DevToolsConnection>(
      address, target, std::chrono::seconds(30),
      [this](const std::string& method, const Json& params) { on_event(method, params); });
  devtools_->call("Page.enable");
  const Json tree = devtools_->call("Page.getFrameTree");
  const Json& frame = tree["frameTree"]["frame"];
  if (frame.value("id", std::string()) != target_) throw WebDriverException("DevTools: the page's main frame is not its target");
  {
    std::lock_guard lock(loader_mutex_);
    loader_ = frame.value("loaderId", std::string());
  }
  const Json state = devtools_->call("Runtime.evaluate", {{"expression", "document.readyState"}, {"returnByValue", true}});
  if (state["result"].value("value", std::string()) != "complete") loading_ = true;
  session.transport().set_observer(
      [this](HttpMethod method, const std::string& path, std::string_view body, long status) {
        observe(method, path, body, status);
      });
}

FastRoute::~FastRoute() { session_.transport().set_observer({}); }

void FastRoute::on_event(const std::string& method, const Json& params) {
  const auto main_frame = [&] { return params.value("frameId", std::string()) == target_; };
  // Counted, not flagged: answering one dialog may open the next, and the
  // browser may tell of the new one before the old one's closing.
  if (method == "Page.javascriptDialogOpening") {
    ++dialogs_;
  } else if (method == "Page.javascriptDialogClosed") {
    if (dialogs_ > 0) --dialogs_;
  } else if (method == "Page.frameStartedLoading") {
    if (main_frame()) {
      loading_ = true;
      ++navigations_;
    }
  } else if (method == "Page.frameStoppedLoading") {
    if (main_frame()) loading_ = false;
  } else if (method == "Page.frameRequestedNavigation" || method == "Page.frameScheduledNavigation" ||
             method == "Page.frameStartedNavigating") {
    if (main_frame()) ++navigations_;
  } else if (method == "Page.frameNavigated") {
    const Json& frame = params.value("frame", Json::object());
    if (frame.value("id", std::string()) == target_ && !frame.contains("parentId")) {
      std::lock_guard lock(loader_mutex_);
      loader_ = frame.value("loaderId", std::string());
    }
  }
}

void FastRoute::observe(HttpMethod method, const std::string& path, std::string_view body, long status) {
  if (status != 200 || path.rfind(session_path_, 0) != 0) return;
  const std::string_view rest = std::string_view(path).substr(session_path_.size());
  if (method == HttpMethod::Post && rest == "/frame") {
    const Json request = Json::parse(body, nullptr, false);
    in_frame_ = !(request.is_object() && request.contains("id") && request["id"].is_null());
  } else if (method == HttpMethod::Post && (rest == "/url" || rest == "/back" || rest == "/forward" || rest == "/refresh")) {
    in_frame_ = false;  // navigation selects the top-level page again
  } else if (method == HttpMethod::Post && rest == "/window") {
    const Json request = Json::parse(body, nullptr, false);
    other_window_ = !(request.is_object() && request.value("handle", std::string()) == target_);
    in_frame_ = false;
  } else if (method == HttpMethod::Delete && rest == "/window") {
    other_window_ = true;  // whatever was closed, the selected window is gone
  } else if (method == HttpMethod::Post && rest == "/timeouts") {
    const Json request = Json::parse(body, nullptr, false);
    if (request.is_object() && request.contains("implicit") && request["implicit"].is_number()) {
      implicit_wait_ms_ = request["implicit"].get<long long>();
    }
  }
  // A frame switch the route cannot follow (parent of a frame) keeps it off
  // until a switch to the top or a navigation.
}

bool FastRoute::usable() const {
  return devtools_->open() && dialogs_ == 0 && !loading_ && !in_frame_ && !other_window_ &&
         (!driver_alive_ || driver_alive_());
}

Json FastRoute::ask(std::string_view method, const Json& params) {
  // A dialog the page opens stops it from answering until the dialog closes.
  Json answer = devtools_->call(method, params, std::chrono::seconds(30), [this] { return dialogs_ > 0; });
  if (answer.is_null()) throw DialogOpened{};
  return answer;
}

Json FastRoute::evaluate(const std::string& expression) {
  return ask("Runtime.evaluate", {{"expression", expression}, {"objectGroup", kObjectGroup}});
}

Json FastRoute::call_on(const std::string& object_id, const char* function, const Json& arguments) {
  return ask("Runtime.callFunctionOn", {{"objectId", object_id},
                                        {"functionDeclaration", function},
                                        {"arguments", arguments},
                                        {"returnByValue", true}});
}

std::optional<std::string> FastRoute::object_of(std::string_view element_id) {
  // "f.<frame>.d.<document>.e.<backend node>"
  const auto d = element_id.find(".d."), e = element_id.find(".e.");
  if (element_id.rfind("f.", 0) != 0 || d == std::string_view::npos || e == std::string_view::npos || e < d) return {};
  if (element_id.substr(2, d - 2) != target_) return {};
  {
    std::lock_guard lock(loader_mutex_);
    if (element_id.substr(d + 3, e - d - 3) != loader_) return {};  // another document: stale, the driver says so
  }
  long long node = 0;
  try {
    node = std::stoll(std::string(element_id.substr(e + 3)));
  } catch (const std::exception&) {
    return {};
  }
  try {
    const Json resolved = ask("DOM.resolveNode", {{"backendNodeId", node}, {"objectGroup", kObjectGroup}});
    const std::string id = resolved["object"].value("objectId", std::string());
    if (id.empty()) return {};
    return id;
  } catch (const DevToolsError&) {
    return {};
  }
}

std::optional<std::string> FastRoute::reference_of(const std::string& object_id) {
  const Json described = ask("DOM.describeNode", {{"objectId", object_id}});
  const Json& node = described["node"];
  if (!node.contains("backendNodeId")) return {};
  std::lock_guard lock(loader_mutex_);
  return "f." + target_ + ".d." + loader_ + ".e." + std::to_string(node["backendNodeId"].get<long long>());
}

void FastRoute::settle_navigation(std::uint64_t navigations_before) {
  // A navigation the input started may still sit in the page's task queue
  // (a form submission is planned, not started, when the click returns):
  // once a task queued after it has run and been answered, the browser has
  // told of the navigation, since events come in order with answers.
  if (dialogs_ == 0) {
    try {
      ask("Runtime.evaluate",
          {{"expression", "new Promise(function (done) { setTimeout(done, 0); })"}, {"awaitPromise", true}});
    } catch (const DevToolsError&) {  // the old document went away under it
    } catch (const DialogOpened&) {   // the next command meets the dialog
      return;
    }
  }
  if (navigations_ == navigations_before && !loading_) return;
  // The driver waits for the load (its page-load strategy) before answering.
  const HttpResult result = session_.transport().request(HttpMethod::Get, session_path_ + "/url", {}, true);
  decode_response(result.status, result.body);
}

std::optional<Json> FastRoute::try_execute(Command command, const Json& body, std::string_view element_id) {
  switch (command) {
    case Command::FindElement:
    case Command::ElementClick:
    case Command::ElementSendKeys:
    case Command::GetTitle:
    case Command::GetCurrentUrl:
      break;
    default:
      return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  if (++objects_since_release_ >= kReleaseEvery) {
    objects_since_release_ = 0;
    devtools_->call("Runtime.releaseObjectGroup", {{"objectGroup", kObjectGroup}});
  }
  acted_ = false;
  try {
    std::optional<Json> answer;
    switch (command) {
      case Command::FindElement: answer = find(body); break;
      case Command::ElementClick: answer = click(element_id); break;
      case Command::ElementSendKeys: answer = send_keys(element_id, body); break;
      case Command::GetTitle: answer = read_page("document.title"); break;
      case Command::GetCurrentUrl: answer = read_page("document.location.href"); break;
      default: break;
    }
    if (answer) ++answered_;
    return answer;
  } catch (const DialogOpened&) {
    // Before any input the driver answers (and meets the dialog); after it,
    // the input happened and opened the dialog, which is the command's outcome.
    if (!acted_) return std::nullopt;
    ++answered_;
    return Json(nullptr);
  } catch (const WebDriverException&) {
    // Until the page has seen input, a failure (a document gone, a node
    // removed, the connection lost) leaves the command to the driver.
    if (acted_) throw;
    return std::nullopt;
  }
}

std::optional<Json> FastRoute::find(const Json& body) {
  if (implicit_wait_ms_ != 0 || !body.is_object()) return std::nullopt;
  const std::string using_ = body.value("using", std::string());
  if (using_ != "css selector" && using_ != "xpath") return std::nullopt;
  const Json value = body.value("value", Json());
  if (!value.is_string()) return std::nullopt;
  const Json answer = evaluate(std::string(kFind) + "(" + Json(using_).dump() + ", " + value.dump() + ")");
  if (answer.contains("exceptionDetails")) return std::nullopt;  // an invalid selector: the driver's error
  const Json& result = answer["result"];
  if (result.value("subtype", std::string()) != "node" || !result.contains("objectId")) return std::nullopt;
  const auto reference = reference_of(result["objectId"].get<std::string>());
  if (!reference) return std::nullopt;
  return Json{{std::string(kElementKey), *reference}};
}

std::optional<Json> FastRoute::click(std::string_view element_id) {
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  const Json point = call_on(*object, kClickPoint);
  const Json& value = point["result"].value("value", Json());
  if (point.contains("exceptionDetails") || !value.is_array() || value.size() != 2) return std::nullopt;
  const double x = value[0].get<double>(), y = value[1].get<double>();
  const std::uint64_t before = navigations_;
  // From the first event on the page has seen the click: whatever follows is
  // the click's outcome, never a reason to hand it to the driver.
  acted_ = true;
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Json event{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}};
    if (std::string_view(type) != "mouseMoved") event["clickCount"] = 1;
    ask("Input.dispatchMouseEvent", event);
  }
  settle_navigation(before);
  return Json(nullptr);
}

std::optional<Json> FastRoute::send_keys(std::string_view element_id, const Json& body) {
  if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) return std::nullopt;
  const auto pieces = characters(body["text"].get<std::string>());
  if (pieces.empty()) return std::nullopt;
  for (const auto& c : pieces) {
    const std::uint32_t cp = code_point(c);
    // Control characters and the W3C key codes (Enter, Tab, arrows, ...) are
    // keys with rules of their own: the driver types them.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0xE000 && cp <= 0xF8FF)) return std::nullopt;
  }
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  const Json focused = call_on(*object, kFocusForTyping);
  if (focused.contains("exceptionDetails") || focused["result"].value("value", Json()) != Json(true)) return std::nullopt;
  const std::uint64_t before = navigations_;
  acted_ = true;
  for (const auto& c : pieces) {
    const auto [down, up] = key_events(c);
    ask("Input.dispatchKeyEvent", down);
    ask("Input.dispatchKeyEvent", up);
  }
  settle_navigation(before);
  return Json(nullptr);
}

std::optional<Json> FastRoute::read_page(const char* expression) {
  const Json answer = ask("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  const Json& value = answer["result"].value("value", Json());
  if (answer.contains("exceptionDetails") || !value.is_string()) return std::nullopt;
  return value;
}

std::optional<std::string> FastRoute::screenshot_base64() {
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  try {
    const Json shot =
        ask("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", false}, {"optimizeForSpeed", true}});
    if (!shot.contains("data") || !shot["data"].is_string()) return std::nullopt;
    ++answered_;
    return shot["data"].get<std::string>();
  } catch (const DevToolsError&) {
    return std::nullopt;
  } catch (const DialogOpened&) {
    return std::nullopt;  // the driver's route reports the dialog
  }
}

}  // namespace korvane::webdriver
