#include "webdriver/devtools/key_events.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::webdriver {
namespace {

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

}  // namespace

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

}  // namespace korvane::webdriver
