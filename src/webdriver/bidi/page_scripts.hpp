#pragma once
// The W3C rules that BiDi leaves to its client, written as functions that
// run in the page (script.callFunction): finding by every strategy with the
// implicit wait, displayedness, visible text, the click point with its hit
// test, focusing for typing, clearing, and the wrappers that give a user's
// script its arguments, its callback and its time-out. Each is a complete
// function declaration; they share one prelude of helpers.
//
// A failure a W3C command must report is thrown as an Error whose message
// starts with "[[wd:<code>]]"; error_from_exception turns it back into the
// typed exception.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::webdriver::bidi::scripts {

/// (using, value, root or null, many, waitMs, then) → element | element[];
/// waits in the page up to waitMs for at least one. With `then` ("mark": the
/// step's red border; "focus": focus for typing) the one element found is
/// answered as [element, done].
const std::string& find();
/// (element, what, name) → the element state `what` names: "displayed",
/// "enabled", "selected", "text", "name", "rect", "attribute", "property",
/// "css", "shadow", and "displayed for click": [displayed, enabled, the
/// click point when it needs no scroll, else null].
const std::string& read();
/// (element) → [x, y] in the element's viewport after scrolling it into
/// view, or null when the click was done in the page (an <option>).
/// Fails with "element not interactable" or "element click intercepted".
const std::string& click_point();
/// (element) → focuses it for typing (caret at the end) unless it has focus;
/// a file input is left alone and answers {file: true, multiple}.
const std::string& focus_for_typing();
/// (element) → the W3C element clear.
const std::string& clear();
/// () → waits (up to a second) until the page has handled the release of
/// the click whose point was taken last: sent right behind the input.
const std::string& release_wait();
/// (element) → scrolls it into view, for an element screenshot.
const std::string& scroll_into_view();
/// (frame element) → its content window, or fails with "no such frame".
const std::string& frame_window();

/// The declaration that runs `body` as a W3C script: its arguments as
/// `arguments`, `async` adding the callback as the last one, a result or
/// promise awaited, and a rejection with "script timeout" after
/// `timeout_ms` (none when nullopt).
std::string user_script(std::string_view body, bool async, std::optional<long long> timeout_ms);

/// The code and message of an in-page failure in an exception's text, when
/// it is one of ours.
struct PageFailure {
  std::string code, message;
};
std::optional<PageFailure> page_failure(std::string_view exception_text);

}  // namespace korvane::webdriver::bidi::scripts
