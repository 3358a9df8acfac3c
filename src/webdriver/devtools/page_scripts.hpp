#pragma once
// The functions and expressions the fast route runs in the page. Each one
// answers only what it is sure of (null or false otherwise), so the route can
// leave every other case to the driver before the page has seen anything.

#include <string>

namespace korvane::webdriver::page_scripts {

// Where a find keeps the element it found for the call sent right behind it.
extern const std::string kFoundKey;

// Sent with the input events: ends one task after the armed events were
// handled (a navigation they start is then under way), or after a second
// when the watch never fires (then it answers false).
extern const std::string kAwaitInput;

// Where a click on the element lands (scrolled into view first when it is
// not there and `mayScroll`); null for anything the W3C click treats
// otherwise (gone, no box, covered, option, select, file input), which the
// driver then handles. A point found arms the watch for the release, and
// says so as a third member, unless the release goes to a frame's document,
// where the watch cannot see it.
extern const std::string kClickPoint;

// Focuses a text field for typing as the W3C command does (the caret after
// its content when it was not focused); false for anything else (another
// kind of element, disabled, read-only, hidden), which the driver handles.
// A field focused arms the watch for the last of the `keyUps` key releases.
extern const std::string kFocusForTyping;

// What the locator finds under `scope` (the document or an element): the
// first element, or all of them; undefined for a result the W3C command
// treats otherwise (an XPath that selects something other than elements),
// which the driver then reports. The elements come back with their backend
// node ids through the deep serialisation.
extern const std::string kFind;

// Resolves true once the locator finds an element in the document, false
// after `ms` milliseconds without one: a wait for a late element in one call
// instead of one call a poll. Throws for a locator the page cannot read.
extern const std::string kAwaitPresence;

// Resolves once the page has run one more task, queued now.
extern const std::string kOneTaskTurn;

// Runs a W3C script body as the driver does: compiled as a function of its
// own in the page's global scope, called with the arguments and a null
// `this`. Answers {value} for a plain result; keeps a thrown value or any
// other result in the page and answers {kept}; {notRun} when the body does
// not compile here (the driver then runs it and reports its own error).
// Arguments arrive as JSON with a null where each element goes, and the
// path to each such place; the elements follow, in the same order.
extern const std::string kRunScript;

// The driver's script that hands back what kRunScript kept: its own
// serialisation of the value, or its own error for the thrown value.
extern const std::string kHandBack;

// The element's text where the W3C rendering of it is surely its content
// with runs of white space made one space and trimmed: a displayed element
// of an ordinary text kind holding text alone, laid out with the usual white
// space and letter case, in ASCII white space only.
extern const std::string kText;

// Whether a form control is enabled, where the answer is its own: no
// enclosing fieldset, not an option or a fieldset; other HTML elements are
// enabled.
extern const std::string kEnabled;

// "Displayed", and with it what a click step asks next when the answer is
// yes: whether the element is enabled and where a click would land (armed
// for the release). Null where only the driver can tell "displayed".
extern const std::string kDisplayedAhead;

// The red border a step draws, on the element the find kept: a function of
// `look`, false when not drawn; when drawn, true, or with `look` what a
// click asks next ({ahead: kDisplayedAhead's answer}), read after the
// border, which may move the element.
extern const std::string kMarkFound;

// The same border on `this` (true when drawn).
extern const std::string kMarkThis;

// The element's rectangle as the W3C command gives it in Chromium (position
// exact, size rounded), for an element with a box; the driver measures
// elements without one its own way.
extern const std::string kRect;

// An attribute of an HTML element as written; only asked for names with no
// rules of their own (boolean attributes, style, value).
extern const std::string kAttribute;

extern const std::string kProperty;

}  // namespace korvane::webdriver::page_scripts
