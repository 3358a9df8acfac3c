/*
 * Turns calls on elements, script results and alerts into W3C commands and their JSON answers into
 * C++ values. Every command passes through Session::execute(), which offers it to the side route
 * first, if one is set, and otherwise sends it to the remote end. decode_response() unwraps the
 * driver's answer or throws, so the callers above it handle only the inner value. Elements, script
 * results and alerts carry the session they came from and hand it on to the elements they yield.
 */
#include "webdriver/session.hpp"

#include "webdriver/session_wire.hpp"
#include "webdriver/png_crop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <typeinfo>

#include "webdriver/errors.hpp"

namespace korvane::webdriver {
using namespace detail;


Json decode_response(long status, std::string_view body) {
  // Copying, comparing and printing a value recurse once per level, so an
  // answer nesting deeper than any driver's is refused while it is parsed
  // (the parser itself keeps its own stack).
  constexpr int kMaxDepth = 1000;
  bool too_deep = false;
  Json parsed = Json::parse(
      body.begin(), body.end(),
      [&](int depth, Json::parse_event_t, Json&) {
        // Once set, the flag stays set and every later value is discarded too. It is tested before
        // is_discarded() below, so that excessive nesting is not reported as a body that is not
        // JSON.
        too_deep = too_deep || depth > kMaxDepth;
        return !too_deep;
      },
      false);
  if (too_deep) {
    throw WebDriverException("HTTP " + std::to_string(status) + " with a body that nests deeper than " +
                             std::to_string(kMaxDepth) + " levels");
  }
  if (parsed.is_discarded()) {
    // A success with an empty or blank body counts as a null value; the same body with an error
    // status is refused.
    if (status >= 200 && status < 300 && body.find_first_not_of(" \r\n\t") == std::string_view::npos) return nullptr;
    throw WebDriverException("HTTP " + std::to_string(status) + " with a body that is not JSON: " + snippet(body));
  }
  // An answer without a "value" member is read as null, which is still a success when the status
  // is 2xx.
  Json value = parsed.is_object() && parsed.contains("value") ? std::move(parsed["value"]) : Json(nullptr);
  // The error member counts whatever the status is, so a 200 that carries a string "error" fails
  // as well.
  const bool has_error = value.is_object() && value.contains("error") && value["error"].is_string();
  if (status >= 200 && status < 300 && !has_error) return value;
  if (has_error) {
    raise_error(value["error"].get<std::string>(), string_or_empty(value, "message"),
                string_or_empty(value, "stacktrace"));
  }
  throw WebDriverException("HTTP " + std::to_string(status) + " without a W3C error: " + snippet(body));
}

// Collects six bits per character and writes a byte whenever eight are there. "TWE=" brings 18
// bits: two bytes ("Ma") come out and two bits are left over. Blanks are skipped, and missing
// padding is accepted, so "TWE" gives the same bytes.
std::vector<std::uint8_t> base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    // -1 marks characters outside the alphabet; zero cannot, as it is the value of 'A'.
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
    // Once a '=' was seen, only blanks and further '=' may follow.
    if (v < 0 || padding) throw InvalidArgumentException("invalid base64 data");
    // Older bits drop out at the top of the unsigned accumulator; at most twelve bits are still
    // needed at this point.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Complete input leaves 0, 2 or 4 bits. Six mean a last group of one character, which cannot
  // hold a byte: "TWFuT" leaves six after three bytes.
  if (bits >= 6) throw InvalidArgumentException("truncated base64 data");
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to an unsigned byte come first: where char is signed, a byte from 0x80 up would
    // otherwise spread its sign over the higher bits.
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    for (const int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  // One or two bytes may remain. They are padded with zero bits and the group is filled up with
  // '=': "M" becomes "TQ==" and "Ma" becomes "TWE=".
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

Session::Session(std::shared_ptr<RemoteEnd> transport, std::string id, Json capabilities)
    : transport_(std::move(transport)), id_(std::move(id)), capabilities_(std::move(capabilities)) {}

Session::~Session() = default;

// Replaces and destroys the route set before; a null pointer sends all commands to the driver
// again.
void Session::set_side_route(std::unique_ptr<SideRoute> route) { side_route_ = std::move(route); }

Json Session::execute(Command command, const Json& body, std::string_view element_id, std::string_view name) {
  if (side_route_) {
    // An empty answer means the route does not take this command, and the driver gets it instead.
    // An exception from the route goes to the caller without that second try.
    if (auto answer = side_route_->try_execute(command, body, element_id, name)) return std::move(*answer);
  }
  return execute_on_driver(command, body, element_id, name);
}

// Skips the side route: fills the command's path, sends it and decodes the answer.
Json Session::execute_on_driver(Command command, const Json& body, std::string_view element_id, std::string_view name) {
  const CommandRoute& route = route_of(command);
  const std::string path = fill_path(route.path, {{"sessionId", id_}, {"elementId", element_id}, {"name", name}});
  std::string payload;
  // A POST without a body still sends an empty JSON object; for other methods the payload stays
  // empty and the given body is ignored.
  if (route.method == HttpMethod::Post) payload = body.is_null() ? std::string("{}") : body.dump();
  // The route's idempotent flag becomes may_retry, so a command that is not marked with it is
  // never sent a second time after a dropped connection.
  const HttpResult result = transport_->request(route.method, path, payload, route.idempotent);
  return decode_response(result.status, result.body);
}

// ---- WebElement ------------------------------------------------------------

WebElement WebElement::find_element(const By& locator) const {
  // The element's own id goes into the path, which limits the search to its descendants.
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
    // Going byte by byte keeps UTF-8 text whole, since a line feed byte never occurs inside a
    // multibyte character. The three bytes put in its place are U+E007 in UTF-8.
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

// Null means that the attribute is absent, which differs from an empty string. An answer that is
// no string is given as its JSON text, so true becomes "true".
std::optional<std::string> WebElement::attribute(std::string_view name) const {
  const Json v = session_->execute(Command::GetElementAttribute, nullptr, id_, name);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Keeps the JSON type, unlike attribute(): Select compares the index property as an integer.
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
  // The script's answer is checked for four numbers before px() converts them; a conversion of
  // anything else would throw a JSON error instead of a ScreenshotException.
  if (!box.is_array() || box.size() != 4 || !std::all_of(box.begin(), box.end(), [](const Json& v) { return v.is_number(); }))
    throw ScreenshotException("the element's box could not be read");
  const auto px = [&](std::size_t i) { return static_cast<long>(std::lround(box[i].get<double>())); };
  if (px(2) <= 0 || px(3) <= 0) throw ScreenshotException("the element has no size: nothing of it can be captured");
  // Taken only after the script has answered, so that the picture shows the page scrolled to where
  // the box was measured.
  const auto page = decode_screenshot(session_->execute(Command::TakeScreenshot));
  // The box may reach beyond the viewport, and crop_png() cuts it there. An element 1000 pixels
  // high in a viewport of 800, aligned at its bottom, has its top at -200; rows 0 to 800 of the
  // picture remain.
  return crop_png(std::string_view(reinterpret_cast<const char*>(page.data()), page.size()), px(0), px(1), px(2), px(3));
}

// The wire form of an element, as scripts take it in their arguments and is_element_reference()
// recognises it.
Json WebElement::reference() const { return Json{{std::string(kElementKey), id_}}; }

// Found by the JSON library through the argument's type, so an element can be put straight into a
// JSON value or script argument list.
void to_json(Json& j, const WebElement& element) { j = element.reference(); }

// ---- ScriptResult / Alert --------------------------------------------------

bool is_element_reference(const Json& value) {
  // Exactly one member is required: an object that carries the element key among others is treated
  // as plain data.
  return value.is_object() && value.size() == 1 && value.contains(kElementKey) &&
         value[std::string(kElementKey)].is_string();
}

ScriptResult ScriptResult::operator[](std::size_t index) const {
  // Checked first because the library's const operator[] does not test the range itself.
  if (!value_.is_array() || index >= value_.size())
    throw InvalidArgumentException("script result has no item " + std::to_string(index) + ": " + snippet(value_.dump()));
  return {session_, value_[index]};
}

ScriptResult ScriptResult::operator[](const std::string& key) const {
  // A const lookup of a missing key is undefined in the JSON library, so the key must be known to
  // exist.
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
  // Anything but an array yields an empty list, and items that are no elements are skipped, so
  // positions may differ from those in the script's array.
  if (!value_.is_array()) return out;
  for (const auto& item : value_)
    if (is_element_reference(item)) out.emplace_back(session_, element_id_of(item));
  return out;
}

std::string Alert::text() const {
  const Json v = session_->execute(Command::GetAlertText);
  // An answer that is no string, such as null, is given as an empty text.
  return v.is_string() ? v.get<std::string>() : std::string();
}
void Alert::accept() const { session_->execute(Command::AcceptAlert, Json::object()); }
void Alert::dismiss() const { session_->execute(Command::DismissAlert, Json::object()); }
// Only fills in the prompt's text; accept() must follow to submit it.
void Alert::send_keys(std::string_view text) const {
  session_->execute(Command::SendAlertText, Json{{"text", std::string(text)}});
}

}  // namespace korvane::webdriver
