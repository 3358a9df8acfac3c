#include "webdriver/devtools/fast_route.hpp"

#include "webdriver/session.hpp"

#include <chrono>
#include <tuple>

namespace korvane::webdriver {
namespace {

constexpr const char* kObjectGroup = "korvane-fast-route";
// Objects the route asked for stay alive in the page until released.
constexpr int kReleaseEvery = 200;

// A dialog opened while the route waited for the page.
struct DialogOpened {};

// Adds the time until it goes out of scope to a counter.
class Stopwatch {
 public:
  explicit Stopwatch(std::atomic<long long>& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~Stopwatch() {
    total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  std::atomic<long long>& total_;
  std::chrono::steady_clock::time_point start_;
};

// The in-view centre of an element's first box in whole pixels, where a
// click lands; null when it has no box or none of it is in view.
constexpr const char* kInViewCentre = R"(function inViewCentre(el) {
  const boxes = el.getClientRects();
  if (!boxes.length) return null;
  const b = boxes[0];
  const left = Math.max(0, b.left), right = Math.min(window.innerWidth, b.right);
  const top = Math.max(0, b.top), bottom = Math.min(window.innerHeight, b.bottom);
  if (right <= left || bottom <= top) return null;
  return [Math.floor((left + right) / 2), Math.floor((top + bottom) / 2)];
})";

// Where the page keeps what the route armed and found between two calls.
constexpr const char* kInputKey = "__korvaneFastRouteInput";
constexpr const char* kFoundKey = "__korvaneFastRouteFound";

// Arms a one-shot watch for the next `count` trusted `type` events (at the
// window, before the page's own listeners below it), so that a wait sent
// together with the input can end once the page has handled the input
// instead of when the browser acknowledges it.
const std::string kArm = std::string(R"(function arm(type, count) {
  const key = ')") + kInputKey + R"(';
  const previous = window[key];
  if (previous && previous.remove) previous.remove();
  const watch = {left: count, seen: false, wake: null};
  const on = function (e) {
    if (!e.isTrusted || --watch.left > 0) return;
    watch.seen = true;
    watch.remove();
    if (watch.wake) watch.wake();
  };
  watch.remove = function () { window.removeEventListener(type, on, true); };
  window.addEventListener(type, on, true);
  Object.defineProperty(window, key, {value: watch, configurable: true, writable: true});
  return true;
})";

// Sent with the input events: ends one task after the armed events were
// handled (a navigation they start is then under way), or after a second
// when the watch never fires (then it answers false).
const std::string kAwaitInput = std::string(R"(new Promise(function (done) {
  const watch = window[')") + kInputKey + R"('];
  const turn = function (how) { setTimeout(function () { done(how); }, 0); };
  if (!watch || watch.seen) return turn(true);
  let ended = false;
  watch.wake = function () { if (!ended) { ended = true; turn(true); } };
  setTimeout(function () { if (!ended) { ended = true; watch.remove(); done(false); } }, 1000);
}))";

// Where a click on the element lands (scrolled into view first when it is
// not there and `mayScroll`); null for anything the W3C click treats
// otherwise (gone, no box, covered, option, select, file input), which the
// driver then handles. A point found arms the watch for the release, and
// says so as a third member, unless the release goes to a frame's document,
// where the watch cannot see it.
const std::string kClickPoint = std::string(R"(function (mayScroll) {
  if (!this.isConnected || this.nodeType !== 1) return null;
  const tag = this.localName;
  if (tag === 'option' || tag === 'select' || tag === 'datalist' || (tag === 'input' && this.type === 'file')) return null;
  const inViewCentre = )") + kInViewCentre + R"(;
  let point = inViewCentre(this);
  if (!point) {
    if (!mayScroll || !this.getClientRects().length) return null;
    this.scrollIntoView({block: 'end', inline: 'nearest'});
    point = inViewCentre(this);
    if (!point) return null;
  }
  const hit = document.elementFromPoint(point[0], point[1]);
  if (!hit || (hit !== this && !this.contains(hit))) return null;
  if (['iframe', 'frame', 'object', 'embed'].indexOf(hit.localName) >= 0) return point;
  return point.concat([()" + kArm + R"()('pointerup', 1)]);
})";

// Focuses a text field for typing as the W3C command does (the caret after
// its content when it was not focused); false for anything else (another
// kind of element, disabled, read-only, hidden), which the driver handles.
// A field focused arms the watch for the last of the `keyUps` key releases.
const std::string kFocusForTyping = std::string(R"(function (keyUps) {
  if (!this.isConnected || this.nodeType !== 1) return false;
  const tag = this.localName;
  const textual = tag === 'textarea' ||
      (tag === 'input' && ['text', 'search', 'email', 'url', 'tel', 'password', 'number'].indexOf(this.type) >= 0);
  if (!textual || this.disabled || this.readOnly) return false;
  const boxes = this.getClientRects();
  if (!boxes.length || window.getComputedStyle(this).visibility !== 'visible') return false;
  const b = boxes[0];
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
  if (document.activeElement !== this) return false;
  return ()") + kArm + R"()('keyup', keyUps);
})";

// What the locator finds under `scope` (the document or an element): the
// first element, or all of them; undefined for a result the W3C command
// treats otherwise (an XPath that selects something other than elements),
// which the driver then reports. The elements come back with their backend
// node ids through the deep serialisation.
const std::string kFind = std::string(R"(function (using, value, many, keep) {
  const scope = this === undefined || this === window ? document : this;
  if (keep) {
    const node = using === 'xpath' ? document.evaluate(value, scope, null, 9, null).singleNodeValue : scope.querySelector(value);
    Object.defineProperty(window, ')") + kFoundKey + R"(', {value: node, configurable: true, writable: true});
    return node && node.nodeType === 1 ? node : undefined;
  }
  if (using === 'xpath') {
    if (!many) {
      const node = document.evaluate(value, scope, null, 9, null).singleNodeValue;
      return node && node.nodeType === 1 ? node : undefined;
    }
    const found = document.evaluate(value, scope, null, 7, null), all = [];
    for (let i = 0; i < found.snapshotLength; i++) {
      const node = found.snapshotItem(i);
      if (node.nodeType !== 1) return undefined;
      all.push(node);
    }
    return all;
  }
  if (!many) return scope.querySelector(value);
  const list = scope.querySelectorAll(value), all = [];
  for (let i = 0; i < list.length; i++) all.push(list[i]);
  return all;
})";

// Turns a value into what the W3C serialisation makes of it when that is
// plain JSON (null for undefined, NaN and the infinities, 0 for -0); the
// marker `NOT` for anything else (elements, windows, functions, promises,
// objects of other kinds, objects with toJSON, cycles), which only the driver
// serialises (so does an object shaped like an element or window reference).
constexpr const char* kPlain = R"(function plain(v, seen, NOT) {
  if (v === undefined || v === null) return null;
  const t = typeof v;
  if (t === 'boolean' || t === 'string') return v;
  if (t === 'number') return isFinite(v) ? (v === 0 ? 0 : v) : null;
  if (t !== 'object' || seen.indexOf(v) >= 0) return NOT;
  const proto = Object.getPrototypeOf(v);
  let out;
  seen.push(v);
  if (Array.isArray(v) && proto === Array.prototype) {
    out = [];
    for (let i = 0; i < v.length; i++) {
      const x = plain(v[i], seen, NOT);
      if (x === NOT) return NOT;
      out.push(x);
    }
  } else if (proto === Object.prototype || proto === null) {
    if ('toJSON' in v || 'element-6066-11e4-a52e-4f735466cecf' in v || 'shadow-6066-11e4-a52e-4f735466cecf' in v ||
        'window-fcc6-11e5-b4f8-330a88ab9d7f' in v || 'frame-075b-4da1-b6ba-e579c2d3230a' in v) return NOT;
    out = {};
    for (const k in v) {
      if (k === '__proto__') return NOT;
      const x = plain(v[k], seen, NOT);
      if (x === NOT) return NOT;
      out[k] = x;
    }
  } else {
    return NOT;
  }
  seen.pop();
  return out;
})";

// Resolves once the page has run one more task, queued now.
constexpr const char* kOneTaskTurn = "new Promise(function (done) { setTimeout(done, 0); })";

// Where a script's outcome waits for the driver to hand it back.
constexpr const char* kKept = "__korvaneFastRouteKept";

// Runs a W3C script body as the driver does: compiled as a function of its
// own in the page's global scope, called with the arguments and a null
// `this`. Answers {value} for a plain result; keeps a thrown value or any
// other result in the page and answers {kept}; {notRun} when the body does
// not compile here (the driver then runs it and reports its own error).
// Arguments arrive as JSON with a null where each element goes, and the
// path to each such place; the elements follow, in the same order.
const std::string kRunScript = std::string(R"(function (body, args, paths) {
  const plain = )") + kPlain + R"(;
  for (let i = 0; i < paths.length; i++) {
    let place = args;
    const path = paths[i];
    for (let j = 0; j + 1 < path.length; j++) place = place[path[j]];
    place[path[path.length - 1]] = arguments[3 + i];
  }
  let compiled;
  try {
    compiled = new Function(body);
  } catch (e) {
    return {notRun: true};
  }
  const keep = function (outcome) {
    Object.defineProperty(window, ')" + kKept + R"(', {value: outcome, configurable: true, writable: true});
    return {kept: true};
  };
  let value;
  try {
    value = compiled.apply(null, args);
  } catch (e) {
    return keep({thrown: e});
  }
  const NOT = {};
  const out = plain(value, [], NOT);
  return out === NOT ? keep({value: value}) : {value: out};
})";

// The driver's script that hands back what kRunScript kept: its own
// serialisation of the value, or its own error for the thrown value.
const std::string kHandBack = std::string("var k = '") + kKept +
                              "'; var kept = window[k]; delete window[k];"
                              " if (!kept) return null; if ('thrown' in kept) throw kept.thrown; return kept.value;";

// Whether the element is surely displayed as the W3C "is displayed" check
// has it: an HTML element whose in-view centre hits it or its inside, with
// no ancestor made transparent. Null where only the driver's check can tell
// (off screen, covered, no box, shadow trees, options and other elements
// with rules of their own).
const std::string kSurelyDisplayed = std::string(R"(function surelyDisplayed(el) {
  if (!el.isConnected || el.nodeType !== 1 || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') return null;
  const tag = el.localName;
  if (tag === 'option' || tag === 'optgroup' || tag === 'area' || tag === 'map' ||
      (tag === 'input' && el.type === 'hidden')) return null;
  const point = ()") + kInViewCentre + R"()(el);
  if (!point) return null;
  const hit = document.elementFromPoint(point[0], point[1]);
  if (!hit || (hit !== el && !el.contains(hit))) return null;
  for (let e = el; e; e = e.parentElement) {
    if (window.getComputedStyle(e).opacity === '0') return null;
  }
  return true;
})";

const std::string kDisplayed = "function () { return (" + kSurelyDisplayed + ")(this); }";

// The element's text where the W3C rendering of it is surely its content
// with runs of white space made one space and trimmed: a displayed element
// of an ordinary text kind holding text alone, laid out with the usual white
// space and letter case, in ASCII white space only.
const std::string kText = std::string(R"(function () {
  const kinds = ['p', 'span', 'div', 'a', 'button', 'label', 'li', 'td', 'th', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
                 'b', 'strong', 'em', 'i', 'small', 'code', 'dt', 'dd', 'legend', 'caption', 'summary',
                 'figcaption', 'blockquote', 'cite', 'mark', 'u', 's'];
  if (kinds.indexOf(this.localName) < 0 || ()") + kSurelyDisplayed + R"()(this) !== true) return null;
  for (let n = this.firstChild; n; n = n.nextSibling) {
    if (n.nodeType !== 3) return null;
  }
  const style = window.getComputedStyle(this);
  if (style.whiteSpace !== 'normal' || style.textTransform !== 'none') return null;
  const text = this.textContent;
  if (/[^\S \t\n\r]/.test(text)) return null;
  return text.replace(/[ \t\n\r]+/g, ' ').replace(/^ | $/g, '');
})";

// Whether a form control is enabled, where the answer is its own: no
// enclosing fieldset, not an option or a fieldset; other HTML elements are
// enabled.
constexpr const char* kEnabled = R"(function () {
  if (!this.isConnected || this.nodeType !== 1 || this.namespaceURI !== 'http://www.w3.org/1999/xhtml' ||
      document.contentType !== 'text/html') return null;
  const tag = this.localName;
  if (tag === 'option' || tag === 'optgroup' || tag === 'fieldset') return null;
  if (['button', 'input', 'select', 'textarea'].indexOf(tag) < 0) return true;
  if (this.parentElement && this.parentElement.closest('fieldset')) return null;
  return !this.disabled;
})";

// "Displayed", and with it what a click step asks next when the answer is
// yes: whether the element is enabled and where a click would land (armed
// for the release). Null where only the driver can tell "displayed".
const std::string kDisplayedAhead = std::string("function () {\n  if ((") + kSurelyDisplayed +
                                    ")(this) !== true) return null;\n  return {enabled: (" + kEnabled +
                                    ").call(this), point: (" + kClickPoint + ").call(this, false)};\n}";

// The red border a step draws, on the element the find kept (true when drawn).
const std::string kMarkFound = std::string("(function () { const key = '") + kFoundKey +
                               "'; const el = window[key]; delete window[key];"
                               " if (!el) return false; try { el.style.border = '3px solid red'; } catch (e) { return false; }"
                               " return true; })()";

// The element's rectangle as the W3C command gives it in Chromium (position
// exact, size rounded), for an element with a box; the driver measures
// elements without one its own way.
constexpr const char* kRect = R"(function () {
  if (!this.isConnected || this.nodeType !== 1 || !this.getClientRects().length) return null;
  const r = this.getBoundingClientRect();
  return {height: Math.round(r.height), width: Math.round(r.width), x: r.left + window.scrollX, y: r.top + window.scrollY};
})";

// An attribute of an HTML element as written; only asked for names with no
// rules of their own (boolean attributes, style, value).
constexpr const char* kAttribute = R"(function (name) {
  if (!this.isConnected || this.nodeType !== 1 || this.namespaceURI !== 'http://www.w3.org/1999/xhtml' ||
      document.contentType !== 'text/html') return null;
  return {value: this.getAttribute(name)};
})";

const std::string kProperty = std::string(R"(function (name) {
  if (!this.isConnected) return null;
  const NOT = {};
  const out = ()") + kPlain + R"()(this[name], [], NOT);
  return out === NOT ? null : {value: out};
})";

bool plain_attribute(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.rfind("data-", 0) == 0 || lower.rfind("aria-", 0) == 0) return lower.size() > 5;
  static const char* const kPlainNames[] = {"id",   "class", "name",  "title", "type",   "placeholder", "href",
                                            "src",  "alt",   "role",  "for",   "lang",   "tabindex",    "action",
                                            "method", "target", "rel", "maxlength", "minlength", "autocomplete",
                                            "label", "form", "min", "max", "step", "pattern"};
  for (const char* known : kPlainNames) {
    if (lower == known) return true;
  }
  return false;
}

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

// Where a printable ASCII character sits on a US keyboard: its key's code,
// its Windows key code and whether Shift is held for it.
struct UsKey {
  std::string code;
  int key_code = 0;
  bool shift = false;
};

std::optional<UsKey> us_key(char ch) {
  if (ch >= 'a' && ch <= 'z') return UsKey{std::string("Key") + static_cast<char>(ch - 'a' + 'A'), ch - 'a' + 'A', false};
  if (ch >= 'A' && ch <= 'Z') return UsKey{std::string("Key") + ch, ch, true};
  if (ch >= '0' && ch <= '9') return UsKey{std::string("Digit") + ch, ch, false};
  if (ch == ' ') return UsKey{"Space", 32, false};
  static const struct {
    char plain, shifted;
    const char* code;
    int key_code;
  } kPunctuation[] = {
      {'`', '~', "Backquote", 192},   {'-', '_', "Minus", 189},       {'=', '+', "Equal", 187},
      {'[', '{', "BracketLeft", 219}, {']', '}', "BracketRight", 221}, {'\\', '|', "Backslash", 220},
      {';', ':', "Semicolon", 186},   {'\'', '"', "Quote", 222},      {',', '<', "Comma", 188},
      {'.', '>', "Period", 190},      {'/', '?', "Slash", 191},
  };
  for (const auto& k : kPunctuation) {
    if (ch == k.plain) return UsKey{k.code, k.key_code, false};
    if (ch == k.shifted) return UsKey{k.code, k.key_code, true};
  }
  static const char kShiftedDigits[] = ")!@#$%^&*(";  // over 0 to 9
  for (int d = 0; d < 10; ++d) {
    if (ch == kShiftedDigits[d]) return UsKey{"Digit" + std::to_string(d), '0' + d, true};
  }
  return std::nullopt;
}

// The key events a W3C driver sends for one character: the character's key
// as a US keyboard has it (Shift pressed around it where the keyboard needs
// Shift), or, for a character no US key gives, the text alone with no key.
std::vector<Json> key_events(const std::string& c) {
  Json down{{"type", "keyDown"}, {"text", c}, {"unmodifiedText", c}};
  Json up{{"type", "keyUp"}};
  const auto key = c.size() == 1 ? us_key(c[0]) : std::nullopt;
  if (!key) return {down, up};
  for (Json* e : {&down, &up}) {
    (*e)["key"] = c;
    (*e)["code"] = key->code;
    (*e)["windowsVirtualKeyCode"] = key->key_code;
    if (key->shift) (*e)["modifiers"] = 8;
  }
  if (!key->shift) return {down, up};
  const Json shift{{"key", "Shift"}, {"code", "ShiftLeft"}, {"windowsVirtualKeyCode", 16}};
  Json shift_down = shift, shift_up = shift;
  shift_down["type"] = "rawKeyDown";
  shift_up["type"] = "keyUp";
  return {shift_down, down, up, shift_up};
}

// The key events of typing `text`; none when the route does not type it
// (bad UTF-8, control characters and the W3C key codes such as Enter, Tab
// or the arrows, which are keys with rules of their own: the driver types them).
std::vector<DevToolsConnection::Command> key_events_of(const std::string& text) {
  const auto pieces = characters(text);
  std::vector<DevToolsConnection::Command> events;
  for (const auto& c : pieces) {
    const std::uint32_t cp = code_point(c);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0xE000 && cp <= 0xF8FF)) return {};
  }
  for (const auto& c : pieces) {
    for (Json& event : key_events(c)) events.push_back({"Input.dispatchKeyEvent", std::move(event)});
  }
  return events;
}

int key_ups(const std::vector<DevToolsConnection::Command>& events) {
  int n = 0;
  for (const auto& e : events) n += e.params.value("type", std::string()) == "keyUp";
  return n;
}

// "host:port" of "scheme://host:port/path" (lower case), empty when there is none.
std::string authority_of(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return {};
  std::string authority = url.substr(start + 3, url.find('/', start + 3) - start - 3);
  for (char& c : authority) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return authority;
}

}  // namespace

bool grid_proxy_on_hub(const std::string& proxy_url, const std::string& hub_url) {
  const std::string proxy = authority_of(proxy_url);
  return proxy_url.rfind("ws://", 0) == 0 && !proxy.empty() && proxy == authority_of(hub_url);
}

std::unique_ptr<FastRoute> FastRoute::open(Session& session, std::function<bool()> driver_alive, Reach reach) {
  const std::string endpoint = reach == Reach::GridProxy ? grid_devtools_url(session.capabilities())
                                                         : debugger_address(session.capabilities());
  if (endpoint.empty()) return nullptr;
  // The hub names its proxy; a proxy anywhere but on the hub itself is not
  // one the agent was pointed at, and the page's driver route stays.
  if (reach == Reach::GridProxy && !grid_proxy_on_hub(endpoint, session.transport().base_url())) return nullptr;
  try {
    const Json handle = session.execute(Command::GetWindowHandle);
    if (!handle.is_string()) return nullptr;
    const std::string target = handle.get<std::string>();
    Connector connect = [reach, endpoint, target](DevToolsConnection::EventListener listener) {
      constexpr auto kTimeout = std::chrono::seconds(30);
      return reach == Reach::GridProxy
                 ? std::make_unique<DevToolsConnection>(DevToolsConnection::BrowserEndpoint{endpoint}, target, kTimeout,
                                                        std::move(listener))
                 : std::make_unique<DevToolsConnection>(endpoint, target, kTimeout, std::move(listener));
    };
    return std::unique_ptr<FastRoute>(new FastRoute(session, connect, target, std::move(driver_alive)));
  } catch (const std::exception&) {
    return nullptr;  // the driver's route is always there
  }
}

FastRoute::FastRoute(Session& session, const Connector& connect, const std::string& target,
                     std::function<bool()> driver_alive)
    : session_(session),
      driver_alive_(std::move(driver_alive)),
      target_(target),
      session_path_("/session/" + session.id()) {
  // The session's time-outs as they are now: the route may open long after
  // the session did.
  const Json timeouts = session.execute(Command::GetTimeouts);
  implicit_wait_ms_ = timeouts.is_object() ? timeouts.value("implicit", 0LL) : 0LL;
  if (timeouts.is_object() && timeouts.contains("script")) note_script_timeout(timeouts["script"]);
  devtools_ = connect([this](const std::string& method, const Json& params) { on_event(method, params); });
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
  // A read held for the route's next call goes out before any driver
  // request, so it is still read before whatever the driver does.
  session.transport().set_before_request([this] {
    ++driver_requests_;
    flush_pending();
  });
}

FastRoute::~FastRoute() {
  session_.transport().set_before_request({});
  session_.transport().set_observer({});
  std::lock_guard lock(pending_mutex_);
  for (auto& read : pending_) read->settle(PendingRead::State::Failed);
  pending_.clear();
}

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
    if (request.is_object() && request.contains("script")) note_script_timeout(request["script"]);
  }
  // A frame switch the route cannot follow (parent of a frame) keeps it off
  // until a switch to the top or a navigation.
}

void FastRoute::note_script_timeout(const Json& value) {
  if (value.is_null()) script_timeout_ms_ = -1;
  if (value.is_number()) script_timeout_ms_ = value.get<long long>();
}

bool FastRoute::usable() const {
  return devtools_->open() && dialogs_ == 0 && !loading_ && !in_frame_ && !other_window_ &&
         (!driver_alive_ || driver_alive_());
}

void FastRoute::catch_up() { devtools_->call("Runtime.evaluate", {{"expression", "0"}, {"returnByValue", true}}); }

Json FastRoute::ask(std::string_view method, const Json& params) {
  return std::move(ask_all({{std::string(method), params}}).front());
}

std::vector<Json> FastRoute::ask_all(const std::vector<DevToolsConnection::Command>& commands) {
  std::vector<std::shared_ptr<PendingRead>> reads;
  {
    std::lock_guard lock(pending_mutex_);
    reads.swap(pending_);
  }
  std::vector<DevToolsConnection::Command> batch;
  for (const auto& read : reads) {
    batch.push_back({"Runtime.evaluate", {{"expression", read->expression}, {"returnByValue", true}}});
  }
  batch.insert(batch.end(), commands.begin(), commands.end());
  std::vector<Json> answers;
  try {
    // A dialog the page opens stops it from answering until the dialog closes.
    answers = devtools_->call_all(batch, std::chrono::seconds(30), [this] { return dialogs_ > 0; });
  } catch (...) {
    for (const auto& read : reads) read->settle(PendingRead::State::Failed);
    throw;
  }
  if (answers.empty()) {
    for (const auto& read : reads) read->settle(PendingRead::State::Failed);
    throw DialogOpened{};
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Json& value = answers[i]["result"].value("value", Json());
    if (answers[i].contains("exceptionDetails") || value.is_null()) {
      reads[i]->settle(PendingRead::State::Failed);
    } else {
      reads[i]->settle(PendingRead::State::Answered, value);
    }
  }
  answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(reads.size()));
  return answers;
}

void FastRoute::flush_pending() {
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_.empty()) return;
  }
  try {
    ask_all({});
  } catch (...) {  // the reads are settled as failed: their callers ask the driver
  }
}

std::shared_ptr<FastRoute::PendingRead> FastRoute::read_with_next_call(const char* expression) {
  if (!usable()) return nullptr;
  auto read = std::make_shared<PendingRead>();
  read->expression = expression;
  read->flush = [this] { flush_pending(); };
  std::lock_guard lock(pending_mutex_);
  pending_.push_back(read);
  return read;
}

void FastRoute::PendingRead::settle(State s, Json a) {
  {
    std::lock_guard lock(mutex);
    if (state != State::Waiting) return;
    state = s;
    answer = std::move(a);
    flush = nullptr;
  }
  ready.notify_all();
}

std::optional<Json> FastRoute::PendingRead::value() {
  std::function<void()> send;
  {
    std::lock_guard lock(mutex);
    if (state == State::Waiting) send = flush;
  }
  if (send) send();
  std::unique_lock lock(mutex);
  ready.wait_for(lock, std::chrono::seconds(35), [this] { return state != State::Waiting; });
  if (state != State::Answered) return std::nullopt;
  return answer;
}

FastRoute::Ahead* FastRoute::ahead_for(std::string_view element) {
  if (ahead_ && ahead_->element == element && ahead_->navigations == navigations_ &&
      ahead_requests_ == driver_requests_ && std::chrono::steady_clock::now() - ahead_->when < std::chrono::milliseconds(500)) {
    return &*ahead_;
  }
  ahead_.reset();
  return nullptr;
}

void FastRoute::send_input(std::vector<DevToolsConnection::Command> events, std::uint64_t navigations_before,
                           bool armed) {
  if (!armed) {
    ask_all(events);
    settle_navigation(navigations_before, true);
    return;
  }
  events.push_back({"Runtime.evaluate", {{"expression", kAwaitInput}, {"awaitPromise", true}, {"returnByValue", true}}});
  try {
    const auto answers = ask_all(events);
    if (answers.back()["result"].value("value", Json()) == Json(false)) ++input_waits_timed_out_;
  } catch (const DevToolsError&) {
    // The wait's document went away under it: the input started a navigation.
    if (navigations_ == navigations_before && !loading_) throw;
  }
  settle_navigation(navigations_before, false);
}

Json FastRoute::call_on(const std::string& object_id, const std::string& function, const Json& arguments) {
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
  // A step asks about the same element several times (shown, enabled,
  // clicked): its object stays until the group is released.
  const std::string reference(element_id);
  if (const auto known = objects_.find(reference); known != objects_.end()) return known->second;
  try {
    const Json resolved = ask("DOM.resolveNode", {{"backendNodeId", node}, {"objectGroup", kObjectGroup}});
    const std::string id = resolved["object"].value("objectId", std::string());
    if (id.empty()) return {};
    objects_.emplace(reference, id);
    return id;
  } catch (const DevToolsError&) {
    return {};
  }
}

void FastRoute::settle_navigation(std::uint64_t navigations_before, bool after_input) {
  // The browser acknowledges input before the page has handled it when no
  // listener may cancel it, so the navigation a click starts may not have
  // been asked for yet: once a task queued after the input has run and been
  // answered, the page has told of it, since events come in order with
  // answers. A script has done all it does by the time it answers.
  if (after_input && dialogs_ == 0) {
    try {
      ask("Runtime.evaluate", {{"expression", kOneTaskTurn}, {"awaitPromise", true}});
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

std::optional<Json> FastRoute::try_execute(Command command, const Json& body, std::string_view element_id,
                                           std::string_view name) {
  switch (command) {
    case Command::FindElement:
    case Command::FindElements:
    case Command::FindChildElement:
    case Command::FindChildElements:
    case Command::ElementClick:
    case Command::ElementSendKeys:
    case Command::ExecuteScript:
    case Command::IsElementDisplayed:
    case Command::IsElementEnabled:
    case Command::GetElementText:
    case Command::GetElementRect:
    case Command::GetElementAttribute:
    case Command::GetElementProperty:
    case Command::GetTitle:
    case Command::GetCurrentUrl:
      break;
    default:
      return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  const Stopwatch timing(command_ns_);
  release_objects_now_and_then();
  acted_ = false;
  // A look-ahead is only ever for the command right after the one that found it.
  Ahead* ahead = ahead_for(element_id);
  std::optional<Ahead> kept = ahead ? std::move(*ahead) : std::optional<Ahead>();
  ahead_.reset();
  try {
    std::optional<Json> answer;
    switch (command) {
      case Command::FindElement: answer = find(body, {}, false, {}, nullptr); break;
      case Command::FindElements: answer = find(body, {}, true, {}, nullptr); break;
      case Command::FindChildElement: answer = find(body, element_id, false, {}, nullptr); break;
      case Command::FindChildElements: answer = find(body, element_id, true, {}, nullptr); break;
      case Command::ElementClick: answer = click(element_id, kept ? kept->point : std::nullopt); break;
      case Command::ElementSendKeys:
        answer = send_keys(element_id, body, kept && kept->typing && body.is_object() && body.value("text", Json()) == Json(*kept->typing));
        break;
      case Command::ExecuteScript: answer = script(body); break;
      case Command::IsElementDisplayed: answer = displayed(element_id); break;
      case Command::IsElementEnabled:
        if (kept && kept->enabled) {
          answer = *kept->enabled;
          kept->enabled.reset();  // the click point stays for the click
          ahead_ = std::move(kept);
        } else {
          answer = read_element(element_id, kEnabled);
        }
        break;
      case Command::GetElementText: answer = read_element(element_id, kText); break;
      case Command::GetElementRect: answer = read_element(element_id, kRect); break;
      case Command::GetElementAttribute:
        if (plain_attribute(name)) {
          const auto held = read_element(element_id, kAttribute, Json::array({Json{{"value", std::string(name)}}}));
          if (held && held->is_object() && held->contains("value")) answer = (*held)["value"];
        }
        break;
      case Command::GetElementProperty: {
        const auto held = read_element(element_id, kProperty, Json::array({Json{{"value", std::string(name)}}}));
        if (held && held->is_object() && held->contains("value")) answer = (*held)["value"];
        break;
      }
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

void FastRoute::release_objects_now_and_then() {
  if (++objects_since_release_ >= kReleaseEvery) {
    objects_since_release_ = 0;
    devtools_->call("Runtime.releaseObjectGroup", {{"objectGroup", kObjectGroup}});
    objects_.clear();
  }
}

std::optional<Json> FastRoute::find_then(const Json& body, const AfterFind& then, bool& done) {
  done = false;
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  const Stopwatch timing(command_ns_);
  ahead_.reset();
  AfterFind wanted = then;
  if (wanted.kind == AfterFind::FocusForTyping && key_events_of(wanted.text).empty()) wanted.kind = AfterFind::Nothing;
  try {
    release_objects_now_and_then();
    acted_ = false;
    auto answer = find(body, {}, false, wanted, &done);
    if (answer) {
      ++answered_;
    } else {
      done = false;
    }
    return answer;
  } catch (const DialogOpened&) {  // the driver's find meets the dialog
  } catch (const WebDriverException&) {
  }
  done = false;
  return std::nullopt;
}

std::optional<Json> FastRoute::find(const Json& body, std::string_view scope_id, bool many, const AfterFind& then,
                                    bool* done) {
  if (implicit_wait_ms_ != 0 || !body.is_object()) return std::nullopt;
  const std::string using_ = body.value("using", std::string());
  if (using_ != "css selector" && using_ != "xpath") return std::nullopt;
  const Json value = body.value("value", Json());
  if (!value.is_string()) return std::nullopt;
  // The deep serialisation names each element's backend node and document,
  // the parts of its reference, in the same answer.
  const Json serialization{{"serialization", "deep"}, {"maxDepth", 1}};
  Json answer;
  std::optional<std::string> typing;
  if (scope_id.empty()) {
    const bool keep = !many && then.kind != AfterFind::Nothing;
    std::vector<DevToolsConnection::Command> calls{
        {"Runtime.evaluate", {{"expression", "(" + kFind + ").call(document, " + Json(using_).dump() + ", " +
                                                 value.dump() + ", " + (many ? "true" : "false") + ", " +
                                                 (keep ? "true" : "false") + ")"},
                              {"objectGroup", kObjectGroup},
                              {"serializationOptions", serialization}}}};
    // What the step does to the element next goes in the same batch, on the
    // element the find kept in the page.
    if (then.kind == AfterFind::MarkRed) {
      calls.push_back({"Runtime.evaluate", {{"expression", kMarkFound}, {"returnByValue", true}}});
    } else if (then.kind == AfterFind::FocusForTyping) {
      calls.push_back({"Runtime.evaluate",
                       {{"expression", std::string("(function (keyUps) { const key = '") + kFoundKey +
                                           "'; const el = window[key]; delete window[key]; return !!el && (" +
                                           kFocusForTyping + ").call(el, keyUps); })(" +
                                           std::to_string(key_ups(key_events_of(then.text))) + ")"},
                        {"returnByValue", true}}});
    }
    auto answers = ask_all(calls);
    answer = std::move(answers.front());
    if (answers.size() > 1) {
      const bool happened = !answers[1].contains("exceptionDetails") && answers[1]["result"].value("value", Json()) == Json(true);
      if (done) *done = happened;
      if (happened && then.kind == AfterFind::FocusForTyping) typing = then.text;
    }
  } else {
    const auto scope = object_of(scope_id);
    if (!scope) return std::nullopt;
    answer = ask("Runtime.callFunctionOn",
                 {{"objectId", *scope},
                  {"functionDeclaration", kFind},
                  {"arguments", Json::array({Json{{"value", using_}}, Json{{"value", value}}, Json{{"value", many}}})},
                  {"objectGroup", kObjectGroup},
                  {"serializationOptions", serialization}});
  }
  if (answer.contains("exceptionDetails")) return std::nullopt;  // an invalid selector: the driver's error
  const Json& found = answer["result"].value("deepSerializedValue", Json::object());
  const auto reference = [&](const Json& node) -> std::optional<Json> {
    if (node.value("type", std::string()) != "node") return std::nullopt;
    const Json& v = node.value("value", Json::object());
    if (!v.contains("backendNodeId") || !v.contains("loaderId") || v.value("nodeType", 0) != 1) return std::nullopt;
    {
      std::lock_guard lock(loader_mutex_);
      if (v["loaderId"] != loader_) return std::nullopt;
    }
    return Json{{std::string(kElementKey), "f." + target_ + ".d." + v["loaderId"].get<std::string>() + ".e." +
                                               std::to_string(v["backendNodeId"].get<long long>())}};
  };
  if (!many) {
    auto one = reference(found);  // none: not found, or not an element: the driver's error
    if (!one) {
      if (done) *done = false;
      return one;
    }
    // The found element's object comes with the answer: later calls on it
    // need no lookup of their own.
    const std::string object = answer["result"].value("objectId", std::string());
    const std::string id = (*one)[std::string(kElementKey)].get<std::string>();
    if (!object.empty()) objects_[id] = object;
    if (typing) ahead_ = Ahead{id, std::nullopt, std::nullopt, typing, navigations_, std::chrono::steady_clock::now()};
    if (ahead_) ahead_requests_ = driver_requests_;
    return one;
  }
  if (found.value("type", std::string()) != "array") return std::nullopt;
  Json all = Json::array();
  for (const Json& node : found.value("value", Json::array())) {
    auto one = reference(node);
    if (!one) return std::nullopt;
    all.push_back(std::move(*one));
  }
  return all;
}

std::optional<Json> FastRoute::click(std::string_view element_id, std::optional<std::tuple<double, double, bool>> known) {
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  double x = 0, y = 0;
  bool armed = false;
  if (known) {
    // The "displayed" just before found the point (and armed the release).
    std::tie(x, y, armed) = *known;
  } else {
    const Json point = call_on(*object, kClickPoint, Json::array({Json{{"value", true}}}));
    const Json& value = point["result"].value("value", Json());
    if (point.contains("exceptionDetails") || !value.is_array() || value.size() < 2) return std::nullopt;
    x = value[0].get<double>();
    y = value[1].get<double>();
    armed = value.size() == 3;
  }
  const std::uint64_t before = navigations_;
  // From the first event on the page has seen the click: whatever follows is
  // the click's outcome, never a reason to hand it to the driver.
  acted_ = true;
  std::vector<DevToolsConnection::Command> events;
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Json event{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}};
    if (std::string_view(type) != "mouseMoved") event["clickCount"] = 1;
    events.push_back({"Input.dispatchMouseEvent", std::move(event)});
  }
  send_input(std::move(events), before, armed);
  return Json(nullptr);
}

std::optional<Json> FastRoute::displayed(std::string_view element_id) {
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  const Json answer = call_on(*object, kDisplayedAhead);
  const Json& value = answer["result"].value("value", Json());
  if (answer.contains("exceptionDetails") || !value.is_object()) return std::nullopt;
  Ahead next{std::string(element_id), std::nullopt, std::nullopt, std::nullopt, navigations_,
             std::chrono::steady_clock::now()};
  if (value.contains("enabled") && value["enabled"].is_boolean()) next.enabled = value["enabled"];
  const Json& point = value.value("point", Json());
  if (point.is_array() && point.size() >= 2)
    next.point = std::make_tuple(point[0].get<double>(), point[1].get<double>(), point.size() == 3);
  ahead_ = std::move(next);
  ahead_requests_ = driver_requests_;
  return Json(true);
}

std::optional<Json> FastRoute::send_keys(std::string_view element_id, const Json& body, bool focused_already) {
  if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) return std::nullopt;
  auto events = key_events_of(body["text"].get<std::string>());
  if (events.empty()) return std::nullopt;
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  if (!focused_already) {
    const Json focused = call_on(*object, kFocusForTyping, Json::array({Json{{"value", key_ups(events)}}}));
    if (focused.contains("exceptionDetails") || focused["result"].value("value", Json()) != Json(true)) return std::nullopt;
  }
  const std::uint64_t before = navigations_;
  acted_ = true;
  send_input(std::move(events), before, true);
  return Json(nullptr);
}

std::optional<Json> FastRoute::script(const Json& body) {
  if (!body.is_object() || !body.contains("script") || !body["script"].is_string() || !body.contains("args") ||
      !body["args"].is_array()) {
    return std::nullopt;  // the driver's "invalid argument"
  }
  // Elements among the arguments travel as objects of the page; anything the
  // route cannot resolve (stale, another document, a window, a shadow root)
  // is the driver's to report, before the script runs.
  Json nodes = Json::array(), paths = Json::array(), path = Json::array();
  bool unknown_reference = false;
  const std::function<Json(const Json&)> swap_elements = [&](const Json& v) -> Json {
    if (v.is_array()) {
      Json out = Json::array();
      for (std::size_t i = 0; i < v.size(); ++i) {
        path.push_back(i);
        out.push_back(swap_elements(v[i]));
        path.erase(path.size() - 1);
      }
      return out;
    }
    if (!v.is_object()) return v;
    if (v.size() == 1 && v.contains(std::string(kElementKey)) && v.begin()->is_string()) {
      const auto object = object_of(v.begin()->get<std::string>());
      if (!object) unknown_reference = true;
      if (object) nodes.push_back(Json{{"objectId", *object}}), paths.push_back(path);
      return nullptr;
    }
    for (const char* special : {"window-fcc6-11e5-b4f8-330a88ab9d7f", "frame-075b-4da1-b6ba-e579c2d3230a",
                                "shadow-6066-11e4-a52e-4f735466cecf", kElementKey.data()}) {
      if (v.contains(special)) unknown_reference = true;
    }
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      path.push_back(it.key());
      out[it.key()] = swap_elements(it.value());
      path.erase(path.size() - 1);
    }
    return out;
  };
  const Json args = swap_elements(body["args"]);
  if (unknown_reference) return std::nullopt;

  const std::uint64_t before = navigations_;
  acted_ = true;  // from here on the page may have run the script
  Json answer;
  try {
    // A script with no time-out set may run as long as it likes, as on the driver's route.
    const long long limit = script_timeout_ms_ < 0 ? 24LL * 3600 * 1000 : script_timeout_ms_.load();
    const auto timeout = std::chrono::milliseconds(std::max<long long>(limit, 1000));
    const auto dialog_opened = [this] { return dialogs_ > 0; };
    if (nodes.empty()) {
      answer = devtools_->call("Runtime.evaluate",
                               {{"expression", "(" + kRunScript + ")(" + body["script"].dump() + ", " + args.dump() +
                                                   ", " + paths.dump() + ")"},
                                {"returnByValue", true}},
                               timeout, dialog_opened);
    } else {
      Json arguments = Json::array({Json{{"value", body["script"]}}, Json{{"value", args}}, Json{{"value", paths}}});
      for (const Json& node : nodes) arguments.push_back(node);
      answer = devtools_->call("Runtime.callFunctionOn",
                               {{"objectId", nodes[0]["objectId"]},
                                {"functionDeclaration", kRunScript},
                                {"arguments", arguments},
                                {"returnByValue", true}},
                               timeout, dialog_opened);
    }
  } catch (const TimeoutException&) {
    throw ScriptTimeoutException("script timeout");
  }
  if (answer.is_null()) throw DialogOpened{};  // the script opened it; the command ends as the driver's does
  const Json& outcome = answer["result"].value("value", Json());
  if (answer.contains("exceptionDetails") || !outcome.is_object()) {
    throw WebDriverException("DevTools: the script runner failed in the page");
  }
  if (outcome.contains("notRun")) {
    acted_ = false;  // nothing ran: the driver compiles and reports it
    return std::nullopt;
  }
  settle_navigation(before, false);
  if (outcome.contains("value")) return outcome["value"];
  const HttpResult kept = session_.transport().request(
      HttpMethod::Post, session_path_ + "/execute/sync", Json{{"script", kHandBack}, {"args", Json::array()}}.dump(),
      false);
  return decode_response(kept.status, kept.body);
}

std::optional<Json> FastRoute::read_element(std::string_view element_id, const std::string& reader,
                                            const Json& arguments) {
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  const Json answer = call_on(*object, reader, arguments);
  const Json& value = answer["result"].value("value", Json());
  if (answer.contains("exceptionDetails") || value.is_null()) return std::nullopt;
  return value;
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
  const Stopwatch timing(screenshot_ns_);
  ahead_.reset();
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
