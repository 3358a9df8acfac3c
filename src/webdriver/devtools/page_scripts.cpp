#include "webdriver/devtools/page_scripts.hpp"

// Constants not declared in the header stay internal to this file.
namespace korvane::webdriver::page_scripts {

// The in-view centre of an element's first box in whole pixels, where a
// click lands; null when it has no box or none of it is in view.
const std::string kInViewCentre = R"(function inViewCentre(el) {
  const boxes = el.getClientRects();
  if (!boxes.length) return null;
  const b = boxes[0];
  const left = Math.max(0, b.left), right = Math.min(window.innerWidth, b.right);
  const top = Math.max(0, b.top), bottom = Math.min(window.innerHeight, b.bottom);
  if (right <= left || bottom <= top) return null;
  return [Math.floor((left + right) / 2), Math.floor((top + bottom) / 2)];
})";

// Where the page keeps what the route armed and found between two calls.
const std::string kInputKey = "__korvaneFastRouteInput";
const std::string kFoundKey = "__korvaneFastRouteFound";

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

const std::string kAwaitInput = std::string(R"(new Promise(function (done) {
  const watch = window[')") + kInputKey + R"('];
  const turn = function (how) { setTimeout(function () { done(how); }, 0); };
  if (!watch || watch.seen) return turn(true);
  let ended = false;
  watch.wake = function () { if (!ended) { ended = true; turn(true); } };
  setTimeout(function () { if (!ended) { ended = true; watch.remove(); done(false); } }, 1000);
}))";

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
const std::string kPlain = R"(function plain(v, seen, NOT) {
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

const std::string kAwaitPresence = R"(function (using, value, ms) {
  const present = function () {
    const node = using === 'xpath' ? document.evaluate(value, document, null, 9, null).singleNodeValue
                                   : document.querySelector(value);
    return !!node && node.nodeType === 1;
  };
  if (present()) return Promise.resolve(true);
  return new Promise(function (done) {
    let ended = false, timer = null, poll = null;
    const end = function (found) {
      if (ended) return;
      ended = true;
      observer.disconnect();
      clearTimeout(timer);
      clearInterval(poll);
      done(found);
    };
    const look = function () { try { if (present()) end(true); } catch (e) { end(false); } };
    const observer = new MutationObserver(look);
    observer.observe(document, {childList: true, subtree: true, attributes: true, characterData: true});
    // Selectors that start to match without a change to the tree (:checked, :hover).
    poll = setInterval(look, 50);
    timer = setTimeout(function () { end(false); }, ms);
  });
})";

const std::string kOneTaskTurn = "new Promise(function (done) { setTimeout(done, 0); })";

// Where a script's outcome waits for the driver to hand it back.
const std::string kKept = "__korvaneFastRouteKept";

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

const std::string kEnabled = R"(function () {
  if (!this.isConnected || this.nodeType !== 1 || this.namespaceURI !== 'http://www.w3.org/1999/xhtml' ||
      document.contentType !== 'text/html') return null;
  const tag = this.localName;
  if (tag === 'option' || tag === 'optgroup' || tag === 'fieldset') return null;
  if (['button', 'input', 'select', 'textarea'].indexOf(tag) < 0) return true;
  if (this.parentElement && this.parentElement.closest('fieldset')) return null;
  return !this.disabled;
})";

const std::string kDisplayedAhead = std::string("function () {\n  if ((") + kSurelyDisplayed +
                                    ")(this) !== true) return null;\n  return {enabled: (" + kEnabled +
                                    ").call(this), point: (" + kClickPoint + ").call(this, false)};\n}";

const std::string kMarkFound = std::string("(function (look) { const key = '") + kFoundKey +
                               "'; const el = window[key]; delete window[key];"
                               " if (!el) return false; try { el.style.border = '3px solid red'; } catch (e) { return false; }"
                               " return look ? {ahead: (" + kDisplayedAhead + ").call(el)} : true; })";

const std::string kMarkThis = "function () { this.style.border = '3px solid red'; return true; }";

const std::string kRect = R"(function () {
  if (!this.isConnected || this.nodeType !== 1 || !this.getClientRects().length) return null;
  const r = this.getBoundingClientRect();
  return {height: Math.round(r.height), width: Math.round(r.width), x: r.left + window.scrollX, y: r.top + window.scrollY};
})";

const std::string kAttribute = R"(function (name) {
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

}  // namespace korvane::webdriver::page_scripts
