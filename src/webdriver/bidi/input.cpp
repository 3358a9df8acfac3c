/*
 * Turns WebDriver keyboard text and W3C action sources into the JSON that BiDi's
 * input.performActions takes. Text is first split into code points, which also refuses broken byte
 * sequences, and each one then becomes key actions while a list of held modifiers is kept for that
 * one call. Action sources pass through as a copy in which only object origins are rewritten.
 */
#include "webdriver/bidi/input.hpp"

#include <algorithm>
#include <vector>

#include "webdriver/errors.hpp"
#include "webdriver/session.hpp"

namespace korvane::webdriver::bidi {

namespace {

// The code points of UTF-8 text, each as its own UTF-8 string.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: 0xC3 shifted right by 5 is 6, so "é" (C3 A9) takes
    // 2 bytes. A continuation byte such as 0xA9 in this place gives 0 and is refused, as is a
    // sequence cut off by the end of the text.
    const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) throw InvalidArgumentException("the text to type is not valid UTF-8");
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2)
        throw InvalidArgumentException("the text to type is not valid UTF-8");
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// U+E000 (release all) and the modifiers, as UTF-8.
const std::string kNull = "\xee\x80\x80";
bool is_modifier(const std::string& c) {
  static const char* const kModifiers[] = {
      "\xee\x80\x88", "\xee\x80\x89", "\xee\x80\x8a", "\xee\x80\xbd",  // Shift, Control, Alt, Meta
      "\xee\x81\x90", "\xee\x81\x91", "\xee\x81\x92", "\xee\x81\x93",  // right Shift, Control, Alt, Meta
  };
  return std::any_of(std::begin(kModifiers), std::end(kModifiers), [&](const char* m) { return c == m; });
}

Json key(const char* type, const std::string& value) { return Json{{"type", type}, {"value", value}}; }

}  // namespace

Json typing_actions(std::string_view text) {
  Json actions = Json::array();
  std::vector<std::string> held;
  // Modifiers come up in the reverse order of their press, and emptying the list makes a later
  // press count as a first one again.
  const auto release_all = [&] {
    for (auto it = held.rbegin(); it != held.rend(); ++it) actions.push_back(key("keyUp", *it));
    held.clear();
  };
  for (std::string c : characters(text)) {
    if (c == kNull) {
      release_all();
      continue;
    }
    if (is_modifier(c)) {
      // Shift, a, Shift, b gives Shift down, a down, a up, Shift up, b down, b up.
      if (const auto it = std::find(held.begin(), held.end(), c); it != held.end()) {
        actions.push_back(key("keyUp", c));
        held.erase(it);
      } else {
        actions.push_back(key("keyDown", c));
        held.push_back(c);
      }
      continue;
    }
    if (c == "\n") c = "\xee\x80\x87";  // Enter, as a user types a new line
    actions.push_back(key("keyDown", c));
    actions.push_back(key("keyUp", c));
  }
  release_all();
  return Json::array({Json{{"type", "key"}, {"id", "korvane-keyboard"}, {"actions", std::move(actions)}}});
}

Json bidi_actions(const Json& w3c_actions) {
  if (!w3c_actions.is_array()) throw InvalidArgumentException("\"actions\" must be an array of input sources");
  Json sources = w3c_actions;
  for (auto& source : sources) {
    if (!source.is_object() || !source.contains("actions") || !source["actions"].is_array()) continue;
    for (auto& action : source["actions"]) {
      if (!action.is_object()) continue;
      const auto origin = action.find("origin");
      if (origin == action.end() || !origin->is_object()) continue;
      // The new origin is built in full, with its own copy of the id, before the old one that `id`
      // points into is overwritten.
      const auto id = origin->find(std::string(kElementKey));
      if (id == origin->end() || !id->is_string())
        throw InvalidArgumentException("an action's origin must be \"viewport\", \"pointer\" or an element");
      *origin = Json{{"type", "element"}, {"element", {{"sharedId", *id}}}};
    }
  }
  return sources;
}

}  // namespace korvane::webdriver::bidi
