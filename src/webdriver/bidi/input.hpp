#pragma once
// Input for the page through input.performActions: the W3C send-keys text as
// key actions, and the W3C actions command's sources with their element
// origins as BiDi wants them.

#include <string_view>

#include "webdriver/capabilities.hpp"

namespace korvane::webdriver::bidi {

/// One key input source that types `text` as W3C element send keys does:
/// each character pressed and released; WebDriver's modifier keys (Shift,
/// Control, Alt, Meta and their right-hand twins) held from their first
/// press to their second, U+E000 releasing every held one, all released at
/// the end; a line feed is Enter. BiDi takes WebDriver's special keys
/// (U+E000..) as they are. InvalidArgumentException for text that is not UTF-8.
Json typing_actions(std::string_view text);

/// The W3C actions body's "actions" as BiDi input sources: element origins
/// become BiDi element origins (the same shared id).
Json bidi_actions(const Json& w3c_actions);

}  // namespace korvane::webdriver::bidi
