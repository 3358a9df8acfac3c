/*
 * Builds the source text of the functions that run inside the page, and reads back the failures
 * they throw. The element functions are a body behind a shared prelude of helpers, put together on
 * first use and then handed out by reference; the release wait stands alone, and a user's script
 * is wrapped afresh on each call. In the page, the click functions and the release wait are linked
 * by a promise stored on the window: one side puts it there before the input is sent, the other
 * takes it away. Failures travel as text with a marked code, which page_failure() splits again.
 */
#include "webdriver/bidi/page_scripts.hpp"

namespace korvane::webdriver::bidi::scripts {
namespace {

// Helpers every function below starts with.
constexpr std::string_view kPrelude = R"JS(
const fail = (code, message) => { throw new Error('[[wd:' + code + ']]' + message); };
const describe = (e) => {
  if (!e || e.nodeType !== 1) return String(e);
  let s = '<' + e.localName;
  if (e.id) s += ' id="' + e.id + '"';
  const cls = e.getAttribute('class');
  if (cls) s += ' class="' + cls.trim() + '"';
  return s + '>';
};
const live = (e) => {
  if (!e || !e.isConnected || e.ownerDocument !== document)
    fail('stale element reference', 'the element ' + describe(e) + ' is no longer attached to the page');
  return e;
};
const parentOf = (e) => e.parentElement || (e.parentNode && e.parentNode.host) || null;
const rectOf = (e) => e.getBoundingClientRect();
const hasSize = (e) => {
  const r = rectOf(e);
  if (r.width > 0 && r.height > 0) return true;
  for (const c of e.children) if (hasSize(c)) return true;
  return false;
};
// Outside the rendering or invisible by style. Pages may replace
// checkVisibility; the computed styles then answer the same.
const visibleByStyle = (e) => {
  if (typeof e.checkVisibility === 'function')
    return e.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const own = getComputedStyle(e);
  if (own.visibility !== 'visible') return false;
  for (let a = e; a; a = parentOf(a)) {
    const s = a === e ? own : getComputedStyle(a);
    if (s.display === 'none' || s.opacity === '0' || (a !== e && s.contentVisibility === 'hidden')) return false;
  }
  return true;
};
// Displayedness: what a user could see. Not shown are elements outside the
// rendering (display none, in a closed details, hidden inputs), invisible
// (visibility hidden, opacity 0 on it or an ancestor), without size and with
// no sized child, or entirely cut off by an ancestor that clips its overflow
// or lying wholly before the document's start.
const shown = (e) => {
  const tag = e.localName;
  if (tag === 'html' || tag === 'body') return true;
  if (tag === 'option' || tag === 'optgroup') {
    const list = e.closest('select,datalist');
    if (list) return list.localName === 'select' && shown(list);
  }
  if (tag === 'input' && e.type === 'hidden') return false;
  if (tag === 'noscript' || tag === 'template') return false;
  if (!visibleByStyle(e)) return false;
  if (!hasSize(e)) return false;
  const r = rectOf(e);
  if (r.right + scrollX <= 0 || r.bottom + scrollY <= 0) return false;
  if (getComputedStyle(e).position !== 'fixed') {
    for (let a = parentOf(e); a && a !== document.documentElement; a = parentOf(a)) {
      const s = getComputedStyle(a);
      const ar = rectOf(a);
      const clipX = /hidden|clip/.test(s.overflowX), clipY = /hidden|clip/.test(s.overflowY);
      if (clipX && (r.right <= ar.left || r.left >= ar.right)) return false;
      if (clipY && (r.bottom <= ar.top || r.top >= ar.bottom)) return false;
      if (s.position === 'fixed') break;
    }
  }
  return true;
};
// The W3C element text: what is rendered, one line per line box, blanks
// around lines and runs of empty lines dropped, no-break spaces as spaces.
// A text area's text is its own (not what was typed into it), a list's its
// options', one a line: the browser renders neither as text of the page.
const renderedText = (e) => {
  if (e.localName === 'textarea' || e.namespaceURI !== 'http://www.w3.org/1999/xhtml') return e.textContent;
  const inner = typeof e.innerText === 'string' ? e.innerText : e.textContent;
  if (inner || e.localName !== 'select') return inner;
  const lines = [];
  for (const o of e.options) lines.push(o.text);
  return lines.join('\n');
};
const visibleText = (e) => {
  if (!shown(e)) return '';
  const raw = renderedText(e);
  return raw.replace(/\u00a0/g, ' ').replace(/\r\n?/g, '\n').split('\n')
      .map((l) => l.replace(/^[ \t\f\v]+|[ \t\f\v]+$/g, ''))
      .join('\n').replace(/\n{2,}/g, '\n').replace(/^\n+|\n+$/g, '');
};
const within = (e, n) => {
  for (; n; n = n.parentNode || n.host) if (n === e) return true;
  return false;
};
const deepActive = () => {
  let a = document.activeElement;
  while (a && a.shadowRoot && a.shadowRoot.activeElement) a = a.shadowRoot.activeElement;
  return a;
};
// Focus for typing unless the element has it, the caret at the end: false
// when it cannot take the focus.
const focusForTyping = (e) => {
  if (deepActive() === e) return true;
  e.scrollIntoView({ block: 'end', inline: 'nearest', behavior: 'instant' });
  e.focus();
  if (deepActive() !== e && !e.isContentEditable) return false;
  if (typeof e.value === 'string' && typeof e.setSelectionRange === 'function') {
    try { e.setSelectionRange(e.value.length, e.value.length); } catch (x) { /* a type without a caret */ }
  } else if (e.isContentEditable) {
    const range = document.createRange();
    range.selectNodeContents(e);
    range.collapse(false);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }
  return true;
};
// A one-shot watch for the click's release: the wait sent behind the click's
// input ends one task after the page has handled it.
const armRelease = () => {
  window[Symbol.for('korvane-release')] = new Promise((r) =>
    addEventListener('pointerup', () => setTimeout(r, 0), { once: true, capture: true }));
};
// The in-view centre of the first box, and whether the element is what a
// pointer there hits: {point} or {error, message}.
const centre = (e) => {
  const rects = e.getClientRects();
  if (!rects.length) return { error: 'element not interactable', message: 'the element ' + describe(e) + ' is not displayed' };
  const r = rects[0];
  const w = document.documentElement.clientWidth || innerWidth, h = document.documentElement.clientHeight || innerHeight;
  const left = Math.max(0, r.left), right = Math.min(w, r.right);
  const top = Math.max(0, r.top), bottom = Math.min(h, r.bottom);
  if (right <= left || bottom <= top)
    return { error: 'element not interactable', message: 'the element ' + describe(e) + ' has no part inside the window to click' };
  const x = Math.floor((left + right) / 2), y = Math.floor((top + bottom) / 2);
  const stack = document.elementsFromPoint(x, y);
  if (!stack.some((n) => within(e, n)))
    return { error: 'element not interactable', message: 'the element ' + describe(e) + ' cannot be clicked at point (' +
             x + ', ' + y + '): it is not displayed there' };
  if (!within(e, stack[0]))
    return { error: 'element click intercepted', message: 'the element ' + describe(e) + ' is not clickable at point (' +
             x + ', ' + y + ') because another element ' + describe(stack[0]) + ' obscures it' };
  return { point: [x, y] };
};
)JS";

// The helpers are declared inside the function, so a call leaves none of them behind as globals of
// the page. They share one scope with the parameters and the body: a parameter or a top-level
// const that reuses a helper's name, such as `live` or `centre`, makes the whole function a syntax
// error. The line feed before the closing brace keeps a body that ends in a line comment from
// swallowing the brace.
std::string with_prelude(std::string_view params, std::string_view body) {
  std::string out = "function(";
  out += params;
  out += ") {\n";
  out += kPrelude;
  out += body;
  out += "\n}";
  return out;
}

}  // namespace

// Without a wait the search runs once and answers directly. With one it returns a promise and
// searches again every 50 ms, so waitMs 120 means tries at about 0, 50, 100 and 150 ms, the last
// being the first one past the deadline. Running out of time is an error only when one element is
// wanted; with `many` the answer is then an empty list. A bad selector or an unknown strategy
// rejects at the first try, since waiting cannot mend it.
const std::string& find() {
  // The static is built once, even when several threads call at the same time, and lasts as long
  // as the program, so the returned reference stays good. In the body, `fail` always throws, which
  // is why the css case can stand without a break after its catch. `then` is looked at only for a
  // single element: a file input answers done as false unless it is only to be marked, because its
  // keys are file paths and need no focus.
  static const std::string s = with_prelude("using, value, root, many, waitMs, then", R"JS(
  if (root) live(root);
  // What the step does next to the one element found, in the same call:
  // answered as [element, done].
  const after = (e) => {
    if (!then) return e;
    if (then === 'mark') { e.style.border = '3px solid red'; return [e, true]; }
    if (e.localName === 'input' && e.type === 'file') return [e, false];
    return [e, focusForTyping(e)];
  };
  const base = root || document;
  const now = () => {
    switch (using) {
      case 'css selector':
        try { return Array.from(base.querySelectorAll(value)); }
        catch (x) { fail('invalid selector', '"' + value + '" is not a valid CSS selector'); }
      case 'xpath': {
        let found;
        try { found = document.evaluate(value, base, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); }
        catch (x) { fail('invalid selector', '"' + value + '" is not a valid XPath expression: ' + x.message); }
        const out = [];
        for (let i = 0; i < found.snapshotLength; i++) {
          const n = found.snapshotItem(i);
          if (n.nodeType !== 1) fail('invalid selector', 'the XPath expression "' + value + '" selects a node that is not an element');
          out.push(n);
        }
        return out;
      }
      case 'tag name':
        return Array.from(base.querySelectorAll('*')).filter((e) => e.localName === value);
      case 'link text':
        return Array.from(base.querySelectorAll('a')).filter((a) => visibleText(a).trim() === value);
      case 'partial link text':
        return Array.from(base.querySelectorAll('a')).filter((a) => visibleText(a).includes(value));
    }
    fail('invalid argument', 'unknown locator strategy "' + using + '"');
  };
  const deadline = performance.now() + waitMs;
  const attempt = (resolve, reject) => {
    try {
      const found = now();
      if (found.length || performance.now() >= deadline) {
        if (many) return resolve(found);
        if (found.length) return resolve(after(found[0]));
        fail('no such element', 'no element found by ' + using + ' "' + value + '"');
      }
      setTimeout(() => attempt(resolve, reject), 50);
    } catch (x) { reject(x); }
  };
  if (waitMs <= 0) { const found = now(); if (many) return found; if (found.length) return after(found[0]);
    fail('no such element', 'no element found by ' + using + ' "' + value + '"'); }
  return new Promise(attempt);
)JS");
  return s;
}

// One function serves all the reads, so `name` matters only to the attribute, property and css
// cases. An attribute that is a flag answers 'true' or null whatever its text, so disabled=""
// gives 'true'. A property that is undefined becomes null. The rectangle is moved from window to
// page coordinates by adding the scroll offset: a top of 40 with the page scrolled by 300 gives y
// 340.
const std::string& read() {
  // "displayed for click" saves a round trip: when the element can be hit where it stands, the
  // answer carries the point and the release watch is already armed, so the input can follow at
  // once. A null point does not mean that the click fails, only that click_point() has to scroll
  // and test again, and it is click_point() that reports the reason.
  static const std::string s = with_prelude("e, what, name", R"JS(
  live(e);
  switch (what) {
    case 'displayed': return shown(e);
    case 'displayed for click': {
      // What a click asks next, while the page is at hand: whether the
      // element is enabled, and where a click lands when that needs no scroll.
      const visible = shown(e);
      const at = visible ? centre(e) : null;
      if (at && at.point) armRelease();
      return [visible, !e.matches(':disabled'), at && at.point ? at.point : null];
    }
    case 'enabled': return !(e.matches(':disabled'));
    case 'selected':
      if (e.localName === 'input' && (e.type === 'checkbox' || e.type === 'radio')) return e.checked;
      return e.localName === 'option' ? e.selected : false;
    case 'text': return visibleText(e);
    case 'name': return e.localName;
    case 'rect': {
      const r = rectOf(e);
      return { x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height };
    }
    case 'attribute': {
      const flags = ['allowfullscreen', 'async', 'autofocus', 'autoplay', 'checked', 'controls', 'default', 'defer',
        'disabled', 'formnovalidate', 'hidden', 'inert', 'ismap', 'itemscope', 'loop', 'multiple', 'muted',
        'nomodule', 'novalidate', 'open', 'playsinline', 'readonly', 'required', 'reversed', 'selected'];
      if (flags.includes(name.toLowerCase())) return e.hasAttribute(name) ? 'true' : null;
      return e.getAttribute(name);
    }
    case 'property': { const v = e[name]; return v === undefined ? null : v; }
    case 'css': return getComputedStyle(e).getPropertyValue(name);
    case 'shadow':
      if (!e.shadowRoot) fail('no such shadow root', 'the element ' + describe(e) + ' has no open shadow root');
      return e.shadowRoot;
  }
  fail('invalid argument', 'unknown element read "' + what + '"');
)JS");
  return s;
}

// The point is the centre of the part of the first box that lies inside the window: a box from 10
// to 110 across in a window 80 wide gives x = floor((10 + 80) / 2) = 45. The topmost element at
// that point must be the element itself or something inside it; if the element is there but lower
// in the stack, the click counts as intercepted. Scrolling has to come before this test and is
// instant, so that the boxes are measured at their final place.
const std::string& click_point() {
  // An option is chosen in script and gets no pointer input, hence the null. In a multiple list
  // the click toggles it, in a single one it only ever selects, and input and change are sent just
  // when the state really changed. A disabled option or list also answers null, with nothing
  // altered. For other elements the release watch is armed last, once no failure can follow, and
  // before the point is returned, because the listener must be there when the input arrives.
  static const std::string s = with_prelude("e", R"JS(
  live(e);
  if (e.localName === 'input' && e.type === 'file')
    fail('invalid argument', 'a file input cannot be clicked: send the file path as keys instead');
  if (e.localName === 'option') {
    const list = e.closest('select,datalist');
    if (!list || list.localName !== 'select' || !shown(list))
      fail('element not interactable', 'the option ' + describe(e) + ' is not in a displayed list');
    if (e.disabled || list.disabled) return null;
    const before = e.selected;
    if (list.multiple) e.selected = !e.selected; else e.selected = true;
    if (e.selected !== before) {
      list.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
      list.dispatchEvent(new Event('change', { bubbles: true }));
    }
    return null;
  }
  e.scrollIntoView({ block: 'end', inline: 'nearest', behavior: 'instant' });
  const at = centre(e);
  if (at.error) fail(at.error, at.message);
  armRelease();
  return at.point;
)JS");
  return s;
}

// An element that already has the focus keeps its caret where it is, so typing in several steps
// goes on from there. Otherwise it is scrolled to, focused and given a caret at the end. The
// active element is looked up through open shadow roots, since the document itself names only the
// outermost host. Editable content is accepted even when another element, such as the editable one
// around it, holds the focus.
const std::string& focus_for_typing() {
  static const std::string s = with_prelude("e", R"JS(
  live(e);
  if (e.localName === 'input' && e.type === 'file') return { file: true, multiple: e.multiple };
  if (!focusForTyping(e)) fail('element not interactable', 'the element ' + describe(e) + ' cannot take the keyboard focus');
)JS");
  return s;
}

// The checks run from the kind of element to its state to its display, so the first that fails
// decides the error code. The display check follows the scroll, and nothing is changed before all
// of them have passed.
const std::string& clear() {
  // A field or editable content that is already empty is focused and blurred but gets no input or
  // change event, as nothing changed. Otherwise the events are sent by hand, because setting
  // `value` or `innerHTML` from script fires neither of them.
  static const std::string s = with_prelude("e", R"JS(
  live(e);
  const field = (e.localName === 'input' && !/^(button|submit|reset|image|checkbox|radio|hidden)$/.test(e.type)) ||
                e.localName === 'textarea';
  if (!field && !e.isContentEditable)
    fail('invalid element state', 'the element ' + describe(e) + ' is neither a text field nor editable content');
  if (field && (e.disabled || e.readOnly))
    fail('invalid element state', 'the element ' + describe(e) + ' is disabled or read-only');
  e.scrollIntoView({ block: 'end', inline: 'nearest', behavior: 'instant' });
  if (!shown(e)) fail('element not interactable', 'the element ' + describe(e) + ' is not displayed');
  e.focus();
  if (field) {
    if (e.type === 'file') e.value = null;
    if (e.value === '') { e.blur(); return; }
    e.value = '';
  } else {
    if (e.innerHTML === '') { e.blur(); return; }
    e.innerHTML = '';
  }
  e.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
  e.dispatchEvent(new Event('change', { bubbles: true }));
  e.blur();
)JS");
  return s;
}

// The watch is removed as it is read, so a later call cannot take an old click's release for its
// own. The answer is false at once when no watch was armed, and true both when the release was
// handled and when the second ran out, so true is no proof of a release. The symbol's text must
// stay the same as in the prelude's `armRelease`, or the two no longer meet.
const std::string& release_wait() {
  static const std::string s = R"JS(() => {
  const key = Symbol.for('korvane-release');
  const armed = window[key];
  delete window[key];
  return armed ? Promise.race([armed, new Promise((r) => setTimeout(r, 1000))]).then(() => true) : false;
})JS";
  return s;
}

// The instant scroll overrides smooth scrolling set by the page's styles, so the element is in
// place when the call returns.
const std::string& scroll_into_view() {
  static const std::string s = with_prelude("e", R"JS(
  live(e).scrollIntoView({ block: 'end', inline: 'nearest', behavior: 'instant' });
)JS");
  return s;
}

// The window object comes back as a BiDi value of type "window", which carries the browsing
// context's id.
const std::string& frame_window() {
  static const std::string s = with_prelude("e", R"JS(
  live(e);
  if (e.localName !== 'iframe' && e.localName !== 'frame')
    fail('no such frame', 'the element ' + describe(e) + ' is not a frame');
  if (!e.contentWindow) fail('no such frame', 'the frame ' + describe(e) + ' holds no document');
  return e.contentWindow;
)JS");
  return s;
}

// The result is a function without named parameters: whatever the caller passes is gathered into
// `args` and handed on to the body. The body is pasted in as source text, so its syntax errors
// surface when the page parses the whole declaration.
std::string user_script(std::string_view body, bool async, std::optional<long long> timeout_ms) {
  std::string out = "function() {\nconst args = Array.from(arguments);\n";
  // The body is a function of its own, so that `return` and `arguments`
  // mean what they mean to a W3C script; the line feed ends a trailing
  // line comment.
  const std::string run = "(function() {\n" + std::string(body) + "\n}).apply(window, args)";
  // The callback has to be pushed before the body runs, because `apply` reads `args` at that
  // moment: a script called with one argument finds the callback as arguments[1]. What the body
  // returns is ignored here; only the callback, or an exception thrown while the body runs,
  // settles the promise.
  if (async) {
    out += "const work = new Promise((resolve, reject) => { args.push(resolve); try { " + run +
           "; } catch (x) { reject(x); } });\n";
  } else {
    // A plain result and a promise are treated alike further on, as Promise.race takes either.
    out += "const work = " + run + ";\n";
  }
  if (!timeout_ms) return out + "return work;\n}";
  // The timer is set after the body has been started, so it measures the wait for a promise and
  // cannot interrupt code that is still running. Clearing it in `finally` keeps a finished script
  // from leaving a timer behind in the page.
  out += "let timer;\n"
         "const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('[[wd:script "
         "timeout]]the script did not finish within " +
         std::to_string(*timeout_ms) + " ms')), " + std::to_string(*timeout_ms) +
         "); });\n"
         "return Promise.race([work, limit]).finally(() => clearTimeout(timer));\n}";
  return out;
}

std::optional<PageFailure> page_failure(std::string_view text) {
  // The mark is searched for anywhere, as the browser may put text such as "Error: " in front of
  // it.
  const auto start = text.find("[[wd:");
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find("]]", start);
  if (end == std::string_view::npos) return std::nullopt;
  // The 5 is the length of "[[wd:". In "Error: [[wd:no such frame]]x" the mark starts at 7 and the
  // brackets close at 25, so the code is the 13 characters from 12 on and the message starts at
  // 27.
  return PageFailure{std::string(text.substr(start + 5, end - start - 5)), std::string(text.substr(end + 2))};
}

}  // namespace korvane::webdriver::bidi::scripts
