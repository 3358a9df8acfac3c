/*
 * Converts between the driver object's C++ values and the Json that travels through
 * Session::execute. Locators and scripts become request bodies on the way out; answers become
 * strings, flags, rectangles, elements or image bytes on the way back. The functions keep no state
 * of their own, and elements built here share the caller's session pointer.
 */
#pragma once
// The wire helpers the session and the driver object share: request bodies
// and the reading of answers. Internal to webdriver/.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webdriver/errors.hpp"
#include "webdriver/session.hpp"

namespace korvane::webdriver::detail {

// Keeps error messages short: 200 bytes pass unchanged, while a body of 201 becomes its first 200
// bytes plus three dots.
inline std::string snippet(std::string_view body) {
  constexpr std::size_t kMax = 200;
  return body.size() <= kMax ? std::string(body) : std::string(body.substr(0, kMax)) + "...";
}

// An absent key and a value of another type both give the empty string, so callers need to test
// only for emptiness.
inline std::string string_or_empty(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline Json locator_body(const By& locator) {
  const By w3c = to_w3c(locator);
  return Json{{"using", w3c.strategy}, {"value", w3c.value}};
}

// The W3C key wins when both keys are present. A key whose value is not a string counts as
// missing, and a null answer ends in the exception.
inline std::string element_id_of(const Json& value) {
  if (value.is_object()) {
    if (auto it = value.find(kElementKey); it != value.end() && it->is_string()) return it->get<std::string>();
    // Older remote ends still answer with the JSON wire protocol's key.
    if (auto it = value.find("ELEMENT"); it != value.end() && it->is_string()) return it->get<std::string>();
  }
  throw WebDriverException("the driver answered without an element reference: " + snippet(value.dump()));
}

// An empty array is a valid answer and gives an empty vector, but one item without a reference
// fails the whole list.
inline std::vector<WebElement> elements_from(const std::shared_ptr<Session>& session, const Json& value) {
  std::vector<WebElement> out;
  if (!value.is_array())
    throw WebDriverException("the driver answered without an element list: " + snippet(value.dump()));
  out.reserve(value.size());
  for (const auto& item : value) out.emplace_back(session, element_id_of(item));
  return out;
}

// Null arguments are refused too, so a script without arguments needs an empty array. The check
// runs before anything is sent.
inline Json script_body(const std::string& script, const Json& args) {
  if (!args.is_array()) throw InvalidArgumentException("script arguments must be a JSON array");
  return Json{{"script", script}, {"args", args}};
}

inline std::vector<std::uint8_t> decode_screenshot(const Json& value) {
  if (!value.is_string()) throw ScreenshotException("the driver answered without screenshot data");
  return base64_decode(value.get_ref<const std::string&>());
}

// Typed reads of an answer: a driver that answers with the wrong JSON type is
// a driver fault, reported as such rather than as a JSON library error.
inline std::string as_string(const Json& v, Command command) {
  if (!v.is_string())
    throw WebDriverException("the driver answered " + std::string(route_of(command).name) + " with " +
                             snippet(v.dump()));
  return v.get<std::string>();
}

// Nothing is coerced: null, 1 or the text "true" all throw.
inline bool as_bool(const Json& v, Command command) {
  if (!v.is_boolean())
    throw WebDriverException("the driver answered " + std::string(route_of(command).name) + " with " +
                             snippet(v.dump()));
  return v.get<bool>();
}

inline std::string read_string(Session& session, Command command, std::string_view element_id = {},
                        std::string_view name = {}) {
  return as_string(session.execute(command, nullptr, element_id, name), command);
}

inline bool read_bool(Session& session, Command command, std::string_view element_id) {
  return as_bool(session.execute(command, nullptr, element_id), command);
}

// Absent members fall back to zero: {"x": 10, "width": 300} gives x 10, y 0, width 300, height 0.
inline Rect rect_from(const Json& v) {
  Rect r;
  r.x = v.value("x", 0.0);
  r.y = v.value("y", 0.0);
  r.width = v.value("width", 0.0);
  r.height = v.value("height", 0.0);
  return r;
}

}  // namespace korvane::webdriver::detail
