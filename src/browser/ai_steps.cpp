/*
 * Puts a generative model to work in browser test steps. The main path describes the page's
 * displayed elements as JSON, joins that with the author's instruction into a prompt, parses the
 * reply into a decision and performs it with the ordinary step operations. Two shorter paths store
 * a model's plain answer, or the page description itself, under a "$" key in the process-wide
 * value store. Failures inside a step become the status and message of its StepReport, which is
 * sent last. While a decision is carried out, a wrapper round the step services notes the statuses
 * reported.
 */
#include "browser/ai_steps.hpp"

#include "ai/gemini_service.hpp"
#include "ai/model_answer.hpp"
#include "browser/agent_mode.hpp"
#include "browser/code_steps.hpp"
#include "browser/dropdown.hpp"
#include "browser/reading.hpp"
#include "browser/locator.hpp"
#include "browser/page_steps.hpp"
#include "browser/screenshots.hpp"
#include "browser/step_report.hpp"
#include "browser/value_store.hpp"
#include "common/clock.hpp"
#include "common/python_json.hpp"
#include "webdriver/by.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/web_driver.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace korvane::ai {
namespace {

using browser::StepReport;
using browser::text_or_none;
using browser::ValueStore;

// ---- texts -------------------------------------------------------------------

std::string two_decimals(double seconds) {
  // snprintf stops at the buffer's end, so a number too long for it is cut at 31 characters and
  // not written past it. 1.5 gives "1.50".
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return buffer;
}

/// The kind of a value as Python names it, for the closing debug line.
std::string kind_of(const StepId& v) {
  // Strings, integers and null are told apart; whatever is left falls through to float, so a new
  // kind of step id needs its own test above the last line.
  if (v.is_string()) return "<class 'str'>";
  if (v.is_number_integer()) return "<class 'int'>";
  if (v.is_null()) return "<class 'NoneType'>";
  return "<class 'float'>";
}

// rfind with position 0 can match at the very start only, so a long text is not searched through.
// An empty prefix matches every text.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// ---- the page description -------------------------------------------------------

constexpr std::size_t kFieldLimit = 100;

/// What one candidate element gives a record; an attribute the page does not
/// carry (or that could not be read) is absent.
struct ElementFacts {
  // The tag is kept in the letter case its reading delivers, and text and attributes are kept at
  // full length; element_record does the lower-casing, trimming and cutting for both readings.
  std::string tag;
  std::string text;
  // Slot k belongs to kElementAttributes[k]. Both readings fill the slots by that index and
  // element_record names them by it, so the order of that list is what ties a value to its key.
  std::array<std::optional<std::string>, kElementAttributes.size()> attributes;
};

/// The record of a displayed element, or nothing when it has only a tag.
std::optional<Json> element_record(const ElementFacts& facts) {
  Json record = Json::object();
  std::string tag = facts.tag;
  // The script reading delivers tagName, which is upper case for HTML elements: "BUTTON" becomes
  // "button" here, so both readings give the same record. Characters outside A to Z stay as they
  // are.
  for (auto& c : tag)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  record["tag"] = tag;
  bool worth_keeping = false;
  // The text is judged after trimming and cutting, so a text of blanks alone leaves no "text" key
  // and does not help to keep the record.
  if (auto text = strip_and_cut(facts.text, kFieldLimit); !text.empty()) {
    record["text"] = text;
    worth_keeping = true;
  }
  for (std::size_t k = 0; k < kElementAttributes.size(); ++k) {
    const auto& raw = facts.attributes[k];
    // An absent or empty attribute gets no key at all. One that holds something but comes out of
    // strip_and_cut empty is recorded as "", yet does not count as a reason to keep the record: an
    // element whose only attribute is a blank title is dropped.
    if (!raw || raw->empty()) continue;
    auto value = strip_and_cut(*raw, kFieldLimit);
    // This test has to come before the next line, because the move there leaves value without a
    // content to rely on.
    worth_keeping = worth_keeping || !value.empty();
    record[kElementAttributes[k]] = std::move(value);
  }
  if (!worth_keeping) return std::nullopt;
  return record;
}

/// One candidate as a selector found it: its element id, and its facts when
/// it is displayed. Facts are read lazily by the per-attribute reading.
struct Candidate {
  // The identity by which PageDescription recognises an element that several selectors match.
  std::string element_id;
  // Either callable may send requests to the browser and throw, so PageDescription::add calls both
  // inside its try. With the script reading they merely hand back values that are already there.
  std::function<bool()> displayed;
  std::function<ElementFacts()> facts;
};

// Gathers the records of all selectors into one JSON array, without duplicates and within a limit.
// An element is marked as handled once it has a record or has failed. One that is hidden or has
// nothing but a tag is not marked, so it is looked at again when a later selector finds it. The
// context is held by reference and must outlive this object.
class PageDescription {
 public:
  PageDescription(const StepContext& ctx, int max_elements) : ctx_(ctx), max_(max_elements) {}

  /// Adds the records of one selector's candidates, up to the limit.
  void add(const std::vector<Candidate>& candidates) {
    for (const auto& c : candidates) {
      // The limit is tested before each candidate, so no request is spent on an element that could
      // not be recorded. With a limit of 2 and one record present, one more is taken and the rest
      // are left. A limit of 0 or less records nothing.
      if (count() >= max_) break;
      // An element that matches two selectors, say by its tag and by its role, comes up twice; the
      // second time it is passed over before any question goes to the browser.
      if (handled_.contains(c.element_id)) continue;
      try {
        if (!c.displayed()) continue;
        if (auto record = element_record(c.facts())) {
          // The record goes in before the id is noted, and the two belong together: an id without
          // a record would keep the element out of the description for good.
          records_.push_back(std::move(*record));
          handled_.insert(c.element_id);
        }
      } catch (const webdriver::StaleElementReferenceException&) {
        ctx_.logger->warning("Element görünürlük kontrolü sırasında 'stale' oldu, atlanıyor.");
        // The element is gone from the page, so asking again under a later selector would be of no
        // use. Marking it here also keeps the same warning from being logged twice.
        handled_.insert(c.element_id);
      } catch (const std::exception& e) {
        ctx_.logger->warning(std::string("Element işlenirken hata (göz ardı ediliyor): ") + e.what());
        // One element that fails must not cost the others: the error is logged, the element counts
        // as handled and the loop goes on.
        handled_.insert(c.element_id);
      }
    }
  }
  // The cast lets the count be compared with the limit, which is a signed int and may be 0 or
  // negative.
  int count() const { return static_cast<int>(records_.size()); }
  bool full() const { return count() >= max_; }
  const Json& records() const { return records_; }

 private:
  const StepContext& ctx_;
  int max_;
  Json records_ = Json::array();
  std::set<std::string> handled_;
};

/// The reference reading: every fact is one WebDriver request.
std::vector<Candidate> candidates_per_attribute(const StepContext& ctx, const char* selector) {
  std::vector<Candidate> out;
  for (const auto& element : ctx.driver->find_elements(webdriver::By::css_selector(selector))) {
    // Both lambdas hold their own copy of the element, because the candidates are used after the
    // loop variable is gone. The context is captured by reference and has to outlive the returned
    // list.
    out.push_back({element.id(), [element] { return element.is_displayed(); },
                   [element, &ctx] {
                     ElementFacts facts;
                     // Tag and text are read outside the inner try. If the element goes stale at
                     // this point the exception leaves the lambda, and PageDescription::add drops
                     // the element altogether.
                     facts.tag = element.tag_name();
                     facts.text = element.text();
                     // Each attribute has its own try, so one that fails leaves its slot empty and
                     // the next is still read. Going stale ends the loop but keeps what was read
                     // so far: if it happens at the third attribute, the tag, the text and the
                     // first two attributes still make a record.
                     for (std::size_t k = 0; k < kElementAttributes.size(); ++k) {
                       try {
                         facts.attributes[k] = element.attribute(kElementAttributes[k]);
                       } catch (const webdriver::StaleElementReferenceException&) {
                         ctx.logger->warning("Element bilgi alınırken 'stale' oldu, atlanıyor.");
                         break;
                       } catch (const std::exception&) {
                         // An attribute that cannot be read is left out.
                       }
                     }
                     return facts;
                   }});
  }
  return out;
}

// Gathers in the page what the per-attribute reading asks for one request at
// a time. Display state and text follow the rules WebDriver's own display and
// text commands apply: hidden by style, transparency, an empty box or an
// ancestor that clips it away; text as rendered, with no-break spaces as
// plain spaces and a text area's own text. Pages replace globals such as
// Array.from or Node, so the script uses plain loops and numbers; whatever
// still fails sends that selector to the per-attribute reading.
constexpr const char* kCollectScript = R"JS(
const attributes = arguments[1];
const ELEMENT = 1, TEXT = 3;
const clipped = (v) => v === 'hidden' || v === 'clip';
const anyChild = (e, test) => {
  const children = e.childNodes;
  for (let i = 0; i < children.length; i++) if (test(children[i])) return true;
  return false;
};
const positiveSize = (e) => {
  const r = e.getBoundingClientRect();
  if (r.width > 0 && r.height > 0) return true;
  const s = getComputedStyle(e);
  if (clipped(s.overflowX) || clipped(s.overflowY)) return false;
  return anyChild(e, (n) => n.nodeType === TEXT || (n.nodeType === ELEMENT && positiveSize(n)));
};
const clippedAway = (e) => {
  const r = e.getBoundingClientRect();
  if (r.right + window.scrollX <= 0 || r.bottom + window.scrollY <= 0) return true;
  for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    const x = clipped(s.overflowX), y = clipped(s.overflowY);
    if (!x && !y) continue;
    const b = a.getBoundingClientRect();
    if (x && (r.right <= b.left || r.left >= b.right)) return true;
    if (y && (r.bottom <= b.top || r.top >= b.bottom)) return true;
  }
  return false;
};
// Both spellings of the options: browsers before the newer names ignore
// them silently and would count transparent or invisible elements as shown.
const visibilityOptions = {opacityProperty: true, visibilityProperty: true, checkOpacity: true, checkVisibilityCSS: true};
const displayed = (e) => {
  if (e.tagName === 'INPUT' && (e.getAttribute('type') || '').toLowerCase() === 'hidden') return false;
  if (getComputedStyle(e).display === 'contents') {
    return anyChild(e, (n) => (n.nodeType === TEXT && n.textContent.trim()) || (n.nodeType === ELEMENT && displayed(n)));
  }
  if (typeof e.checkVisibility !== 'function') throw new Error('checkVisibility is not available');
  if (!e.checkVisibility(visibilityOptions)) return false;
  return positiveSize(e) && !clippedAway(e);
};
const html = 'http://www.w3.org/1999/xhtml';
// A list's rendered text is its options' (WebKit's innerText of a select is empty).
const optionsText = (e) => {
  if (e.tagName !== 'SELECT') return '';
  const parts = [];
  for (let i = 0; i < e.options.length; i++) parts[parts.length] = e.options[i].text;
  return parts.join('\n');
};
const text = (e) => (e.tagName === 'TEXTAREA' || e.namespaceURI !== html ? e.textContent : e.innerText || optionsText(e))
                        .replace(/\u00a0/g, ' ');
const found = document.querySelectorAll(arguments[0]);
const rows = [];
for (let i = 0; i < found.length; i++) {
  const e = found[i];
  if (!displayed(e)) {
    rows[rows.length] = [e, false];
    continue;
  }
  const values = [];
  for (let k = 0; k < attributes.length; k++) values[k] = e.getAttribute(attributes[k]);
  rows[rows.length] = [e, true, e.tagName, text(e), values];
}
return rows;
)JS";

/// The fast reading: one script per selector.
std::vector<Candidate> candidates_by_script(const StepContext& ctx, const char* selector) {
  // Built once, at the first call, in the order of kElementAttributes. The script answers with
  // values in the order of this list, which is why values[k] below belongs to slot k.
  static const Json attributes = [] {
    Json names = Json::array();
    for (const char* name : kElementAttributes) names.push_back(name);
    return names;
  }();
  // The script sees the selector as arguments[0] and the attribute names as arguments[1]; the
  // order in this array is part of the contract between the two.
  const auto result = ctx.driver->execute_script(kCollectScript, Json::array({selector, attributes}));
  std::vector<Candidate> out;
  // The exception type matters: get_interactive_elements_info answers a JavascriptException with
  // the per-attribute reading, while another type would make it give up the selector.
  if (!result.is_array()) throw webdriver::JavascriptException("the element script returned no list");
  for (std::size_t i = 0; i < result.size(); ++i) {
    const auto row = result[i];
    const Json& raw = row.json();
    // A hidden element comes as [element, false], a displayed one as [element, true, tag, text,
    // values]. Entries 2 to 4 exist in the second form only, so they may be read only when shown
    // is true.
    const bool shown = raw.size() > 1 && raw[1].is_boolean() && raw[1].get<bool>();
    ElementFacts facts;
    if (shown) {
      facts.tag = raw.at(2).get<std::string>();
      facts.text = raw.at(3).is_string() ? raw.at(3).get<std::string>() : std::string();
      const Json& values = raw.at(4);
      // The script returns null for an attribute the element does not carry. Such a slot stays
      // empty, as with the per-attribute reading, and does not turn into the text "null". The
      // second bound guards against a list shorter than expected.
      for (std::size_t k = 0; k < kElementAttributes.size() && k < values.size(); ++k)
        if (values[k].is_string()) facts.attributes[k] = values[k].get<std::string>();
    }
    // Hidden elements are passed on too, with empty facts, so the caller's debug line counts every
    // match. shown and facts are captured by value since both end with this turn of the loop.
    out.push_back({row[0].as_element().id(), [shown] { return shown; }, [facts] { return facts; }});
  }
  return out;
}

// ---- the command interpreter --------------------------------------------------------

/// A step that cannot go on: its text becomes the failure's detail.
class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Remembers the status that the performed step operation reported, so an
/// operation that reports its failure without raising cannot pass for a success.
class WatchingServices : public browser::StepServices {
 public:
  // Stands between a step operation and the real services: every call is passed on, and the two
  // that carry a status are noted on the way. One object serves one performed decision, since the
  // noted status is not reset.
  explicit WatchingServices(std::shared_ptr<browser::StepServices> real) : real_(std::move(real)) {}
  std::string upload_screenshot(const std::string& c, const std::string& p, const std::string& path) override {
    return real_->upload_screenshot(c, p, path);
  }
  void send_status_message(const StepId& id, const std::string& status, const std::optional<std::string>& sspath,
                           const std::string& username) override {
    // Noted before the call goes on, so the status is remembered even when sending it throws.
    note(status);
    real_->send_status_message(id, status, sspath, username);
  }
  void post_detail(const StepContext& ctx, const std::string& log, const StepId& id,
                   const std::optional<std::string>& sspath, const std::string& status, double seconds,
                   const std::optional<std::string>& page_name) override {
    note(status);
    real_->post_detail(ctx, log, id, sspath, status, seconds, page_name);
  }
  /// The first status other than SUCCESS the operation reported, if any.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void note(const std::string& status) {
    // The first bad status wins: SUCCESS, FAILED, ERROR leaves FAILED. Whatever is not exactly
    // "SUCCESS" counts as a failure, "WARNING" included.
    if (status != "SUCCESS" && !failure_) failure_ = status;
  }
  std::shared_ptr<browser::StepServices> real_;
  std::optional<std::string> failure_;
};

/// Performs the decided action with the ordinary step operations.
// The page under test is in the prompt, so it can steer the model: what the
// model may do is held to what the step's author could have meant.

bool is_name_char(char c) {
  // Bytes from 0x80 up are parts of UTF-8 letters outside ASCII and count as name characters.
  // Otherwise "$ad" would be found as a whole name inside "$adı", whose next byte is 0xC4.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether `name` ("$x") stands in the instruction as a whole name.
bool instruction_names(const std::string& instruction, const std::string& name) {
  // Every occurrence is tried, as an early one may be the start of a longer name. For "$user" in
  // "type $username, then $user" the first hit is followed by "n" and does not count; the second
  // ends the text and does.
  for (std::size_t at = instruction.find(name); at != std::string::npos; at = instruction.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (end == instruction.size() || !is_name_char(instruction[end])) return true;
  }
  return false;
}

bool is_web_address(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// Typing a path into a file input selects that file for the page, whose
// own script can then read it; uploads go through the file-upload step.
void refuse_file_input(const StepContext& ctx, const browser::Locator& where) {
  std::optional<webdriver::WebElement> element;
  try {
    // Uses the same locator the typing step is about to use, so the element examined here is found
    // in the same way as the one typed into.
    element = browser::wait_for_element(ctx, where.by, where.value, where.action_params, 10);
  } catch (const std::exception&) {
    return;  // the typing step reports what it cannot find
  }
  // An element without a type attribute reads as "" and is let through. The value is compared in
  // lower case because HTML takes "FILE" and "file" as the same type.
  std::string type = element->attribute("type").value_or("");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (element->tag_name() == "input" && type == "file")
    throw StepFailure("'Type' eylemi bir dosya seçme alanına yazamaz; dosya yüklemek için dosya yükleme adımı kullanılmalı.");
}

// Picks the operation by the action's name and hands it the caller's context, whose services are
// the status watcher. A decision that may not be carried out throws StepFailure before the browser
// is asked to do it, and the caller turns that into the step's ERROR. Returning normally is not
// yet success, since an operation may report a failure through its status alone.
void perform(const StepContext& ctx, const StepId& step_id, const std::string& id_text, const StepTexts& texts,
             const AiDecision& d, const std::string& instruction) {
  // A null locator stays absent and is not turned into text that would then be searched for.
  // Actions that need no element, such as wait or the alert ones, leave this locator unused.
  const browser::Locator where{d.mapped_strategy, d.locator.is_null() ? std::nullopt : std::optional(str_of(d.locator)),
                               {}};
  // A null value throws with the message of the action that asked for it. Other kinds are turned
  // into text, so a model that answers with the number 42 where text is expected is still
  // understood.
  const auto value_text = [&](const char* missing) {
    if (d.value.is_null()) throw StepFailure(missing);
    return str_of(d.value);
  };
  const std::string& a = d.action;
  if (a == "click") {
    browser::element_actions::click(ctx, step_id, where, texts);
  } else if (a == "type") {
    const auto text = value_text("'Type' eylemi için AI bir değer ('value') döndürmedi.");
    // A "$" value reads the process-wide value store, which holds other
    // runs' values: only names the author wrote are allowed.
    if (text.starts_with("$") && !instruction_names(instruction, text))
      throw StepFailure("'Type' eylemi için AI'nın döndürdüğü '" + text +
                        "' değişkeni talimatta geçmiyor; yalnızca talimatta yazılan $ adları kullanılabilir.");
    // Has to run before the typing: once the keys are sent, the file is already chosen. It follows
    // the "$" test, which needs no request to the browser.
    refuse_file_input(ctx, where);
    browser::element_actions::type(ctx, step_id, where, texts, text);
  } else if (a == "get_page") {
    const auto url = value_text("'get_page' eylemi için AI bir URL ('value') döndürmedi.");
    if (!is_web_address(url))
      throw StepFailure("'get_page' eylemi yalnızca http ve https adreslerine gidebilir: " + url);
    browser::page_steps::get_page(ctx, url);
  } else if (a == "accept_alert" || a == "dismiss_alert") {
    // The record the alert step posts names the step by its number, so the
    // step id goes on unchanged; "_ai" marks the step in log lines only.
    ctx.logger->info("Adım " + id_text + "_ai (AI): " + a);
    if (a == "accept_alert") browser::code_steps::accept_alert(ctx, step_id);
    else browser::code_steps::dismiss_alert(ctx, step_id);
  } else if (a == "wait") {
    // No value is returned for something that is not a usable number of seconds, and a negative
    // one is refused with it. 0 passes and makes the pause an empty one.
    const auto seconds = whole_seconds(d.value);
    if (!seconds || *seconds < 0)
      throw StepFailure("'wait' eylemi için AI geçerli bir saniye değeri ('value') döndürmedi: " + str_of(d.value));
    // The length comes from the model, so it is bounded before the pause starts; a reply asking
    // for hours ends the step at once and does not hold up the run. The limit itself is still
    // allowed.
    if (*seconds > kMaxModelWaitSeconds)
      throw StepFailure("'wait' eylemi için AI'nın istediği süre (" + std::to_string(*seconds) +
                        " saniye) izin verilen en fazla " + std::to_string(kMaxModelWaitSeconds) +
                        " saniyeyi aşıyor.");
    ctx.logger->info("Adım " + id_text + " (AI): " + std::to_string(*seconds) + " saniye bekleniyor.");
    clock::pause(static_cast<double>(*seconds));
  } else if (a == "hover") {
    browser::element_actions::hover(ctx, step_id, where, texts);
  } else if (a == "select_option_by_text") {
    const auto option = value_text("'Select' eylemi için AI bir seçenek metni ('value') döndürmedi.");
    // Reports its own failure without raising; the status watcher turns
    // that into this step's ERROR.
    browser::dropdown::select_option_by_text(ctx, step_id, where, texts, option);
  } else if (a == "assertion") {
    // The located element's text must equal the model's "value".
    browser::reading::assertion_on_element(ctx, step_id, where, texts, d.value);
  } else if (a == "visibility_check") {
    // Element mode on the located element: its strategy text is the key, as
    // the check reads its first locator. Screenshots go under company "1",
    // like the AI step's own.
    const browser::ActionParams located{
        model::ActionParameterDTO{std::nullopt, where.by.value_or(""), where.value.value_or(""), "", 0}};
    browser::reading::visibility_check(ctx, step_id, std::string("1"), texts, located, std::nullopt);
  } else {
    // An action with no branch above must throw: falling through in silence would let the caller
    // report SUCCESS for a step that did nothing.
    throw StepFailure("AI tarafından döndürülen '" + a +
                      "' eylemi için SeleniumHelper çağrısı henüz implemente edilmedi.");
  }
}

/// Takes a viewport screenshot and uploads it under company "1" and the step
/// id; the CDN address, or nothing when no screenshot was saved.
std::optional<std::string> screenshot_to_cdn(const StepContext& ctx, const std::string& id_text) {
  const auto path = browser::take_screenshot_driver(ctx);
  // No file means there is nothing to upload, which is not treated as an error. An exception from
  // the upload itself goes on to the caller.
  if (!path) return std::nullopt;
  return ctx.services->upload_screenshot("1", id_text, *path);
}

/// The failure screenshot; its upload must not hide why the step failed.
void failure_screenshot(const StepContext& ctx, const std::string& id_text, std::optional<std::string>& location) {
  try {
    // location changes only when there is an address; with no screenshot, or a failed upload, it
    // keeps what it held.
    if (auto url = screenshot_to_cdn(ctx, id_text)) location = std::move(url);
  } catch (const std::exception& e) {
    ctx.logger->error(std::string("Hata ekran görüntüsü yüklenemedi: ") + e.what());
  }
}

void keep_answer(const StepContext& ctx, const std::string& key, const std::string& answer) {
  // Such a key satisfies the "$" rule that the steps insist on, but asks for the answer to be
  // dropped, so neither the store nor the log line is reached.
  if (is_no_save_key(key)) return;
  ValueStore::instance().write(key, answer);
  ctx.logger->info("AI yanıtı shared_data'ya '" + key + "' ile kaydedildi.");
}

// The order of the tests matters: the optional must hold a string before it is looked into, and
// front() may not be called on an empty one. "$" alone passes; "name" does not.
bool valid_storage_key(const std::optional<std::string>& key) { return key && !key->empty() && key->front() == '$'; }

}  // namespace

// ---- public operations ----------------------------------------------------------------

std::optional<std::string> get_interactive_elements_info(const StepContext& ctx, int max_elements,
                                                         PageReading reading) {
  // Goes through the selectors in their listed order, so when the limit is reached the elements of
  // the earlier ones are those that remain. No result stands both for a page without usable
  // elements and for a general error; the callers in this namespace put "[]" in its place.
  try {
    ctx.logger->info("Etkileşimli element bilgileri toplanıyor...");
    PageDescription description(ctx, max_elements);
    for (const char* selector : kInteractiveSelectors) {
      // Tested before the pause and the search, so a full description costs no further waiting. If
      // the limit is reached with the last selector the loop just ends, and no warning is logged.
      if (description.full()) {
        ctx.logger->warning("Maksimum element limitine (" + std::to_string(max_elements) +
                            ") ulaşıldı, tarama durduruldu.");
        break;
      }
      // Comes before each selector, the first one included, so the time this function takes grows
      // with the number of selectors: three of them mean 30 seconds of pauses before scaling.
      clock::pause(10);
      std::vector<Candidate> candidates;
      try {
        if (reading == PageReading::one_script_per_selector) {
          // Only a script error leads to the slower reading. Other exceptions, and those of the
          // slower reading itself, reach the outer handler, which gives up this selector and goes
          // on with the next.
          try {
            candidates = candidates_by_script(ctx, selector);
          } catch (const webdriver::JavascriptException& e) {
            // The page broke the script; the one-request-per-fact reading
            // still works there.
            ctx.logger->debug(std::string("Selector '") + selector + "' betikle okunamadı (" + e.what() +
                              "), özellik özellik okunuyor.");
            candidates = candidates_per_attribute(ctx, selector);
          }
        } else {
          candidates = candidates_per_attribute(ctx, selector);
        }
      } catch (const std::exception& e) {
        ctx.logger->error(std::string("Selector '") + selector + "' ile element aranırken hata: " + e.what());
        continue;
      }
      ctx.logger->debug(std::string("Selector '") + selector + "' ile " + std::to_string(candidates.size()) +
                        " element bulundu.");
      description.add(candidates);
    }
    // An empty description is returned as nothing and not as "[]", so a caller can tell the user
    // that the page offered no element.
    if (description.count() == 0) {
      ctx.logger->warning("Sayfada görünür ve etkileşimli element bulunamadı.");
      return std::nullopt;
    }
    ctx.logger->info("Toplam " + std::to_string(description.count()) +
                     " etkileşimli element bilgisi JSON olarak hazırlandı.");
    return python_json::dumps_indented(description.records(), 2);
  } catch (const std::exception& e) {
    ctx.logger->error(std::string("Etkileşimli element bilgileri alınırken genel hata: ") + e.what(),
                      {.exc_info = true});
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> find_element_from_ai_info(const StepContext& ctx,
                                                                             const StepId& step_id,
                                                                             const Json& ai_target_element) {
  const std::string id_text = step_id.is_string() ? step_id.get<std::string>() : str_of(step_id);
  const std::string prefix = "Adım " + id_text + " (AI): ";
  const std::string description = python_json::repr(ai_target_element);
  ctx.logger->debug(prefix + "Element bilgisi ile locator aranıyor: " + description);
  // Anything but an object is replaced by an empty one. Each field is then missing, and the
  // function ends with its ordinary "no locator" result in place of an exception.
  const Json info = ai_target_element.is_object() ? ai_target_element : Json::object();
  const auto field = [&](const char* key) -> std::optional<std::string> {
    const Json v = member(info, key);
    // A field that is present but not truthy counts as missing, so the chain below moves on to the
    // next candidate and does not build a locator from an empty value.
    if (!truthy(v)) return std::nullopt;
    return str_of(v);
  };
  const std::string tag = field("tag").value_or("*");
  // The inserted text goes in as an XPath string literal, quotes and all, so
  // the locator searches for exactly what the description holds.
  const auto xpath_with = [&](const std::string& condition_head, const std::string& text, const char* tail) {
    return "//" + tag + condition_head + webdriver::xpath_literal(text, '"') + tail;
  };
  std::optional<std::pair<std::string, std::string>> pair;
  std::string line;
  // The first usable field decides and the rest are not looked at. {"name": "q", "text": "Search"}
  // gives ("name", "q"). The order goes from attributes meant to identify an element to ones that
  // may be shared, so moving a branch changes which element is found.
  if (auto id = field("id")) {
    pair = {"id", *id};
    line = "Locator ID ile bulundu: ";
  } else if (auto name = field("name")) {
    pair = {"name", *name};
    line = "Locator NAME ile bulundu: ";
  } else if (auto text = field("text")) {
    // For the tag "button" and the text "Login" this gives //button[contains(normalize-space(.),
    // "Login")]. It is a partial match: a button that says "Login now" fits too, which also lets a
    // text shortened in the page description find its element.
    pair = {"xpath", xpath_with("[contains(normalize-space(.), ", *text, ")]")};
    line = "Locator Tag+Text ile bulundu (XPath): ";
  } else if (auto label = field("aria-label")) {
    pair = {"xpath", xpath_with("[@aria-label=", *label, "]")};
    line = "Locator aria-label ile bulundu: ";
  } else if (auto placeholder = field("placeholder")) {
    pair = {"xpath", xpath_with("[@placeholder=", *placeholder, "]")};
    line = "Locator placeholder ile bulundu: ";
  } else if (auto value = field("value")) {
    pair = {"xpath", xpath_with("[@value=", *value, "]")};
    line = "Locator value attribute ile bulundu: ";
  }
  // Reached when the description holds none of the six fields, for example only a tag and a type.
  // No guess is made from those; the caller gets no locator.
  if (!pair) {
    ctx.logger->error(prefix + "Sağlanan element bilgisiyle (" + description + ") güvenilir bir locator üretilemedi.");
    return std::nullopt;
  }
  ctx.logger->info(prefix + line + "(" + python_json::repr_str(pair->first) + ", " +
                   python_json::repr_str(pair->second) + ")");
  return pair;
}

void interpret_and_execute_ai_command(const StepContext& outer, const StepId& step_id, const StepTexts& texts,
                                      const std::optional<std::string>& user_instruction,
                                      const std::optional<std::string>& response_storage_key) {
  // Two contexts are in use from here on. ctx, with the watcher as its services, goes to perform
  // alone; outer serves the page reading, the screenshots and this step's own report, so the
  // status sent at the end is not taken for one of the performed operation's.
  auto watch = std::make_shared<WatchingServices>(outer.services);
  StepContext ctx = outer;
  ctx.services = watch;
  StepReport report(outer, step_id, std::nullopt);
  const std::string id_text = report.step_id_text();
  const std::string& error_message = texts.error_message;
  const std::string instruction = text_or_none(user_instruction);
  report.message = "Adım " + id_text + " (AI Interpret: " + texts.step_name + "): İşlem başlatıldı.";
  std::optional<std::string> location;

  // The first failing check gives the message. They run before the page is read, as that takes a
  // pause per selector. The later code relies on them: it uses the service, the instruction and
  // the storage key without testing again whether they are there.
  const auto precheck_failure = [&]() -> std::optional<std::string> {
    if (!outer.gemini_service || !outer.gemini_service->check_status())
      return "Gemini servisi kullanılamıyor. " + error_message;
    if (!user_instruction || user_instruction->empty()) return "Kullanıcı istemi boş. " + error_message;
    if (!valid_storage_key(response_storage_key))
      return "Geçersiz yanıt saklama anahtarı: '" + text_or_none(response_storage_key) + "'. " + error_message;
    return std::nullopt;
  };

  if (auto failure = precheck_failure()) {
    report.status = "ERROR";
    report.message = *failure;
  } else {
    std::string prompt;
    // Stays false when reading the page or building the prompt throws. That failure has then been
    // reported in full, and the model is not asked.
    bool prepared = false;
    try {
      auto description = get_interactive_elements_info(outer);
      if (!description) {
        outer.logger->warning("Adım " + id_text +
                              ": Etkileşimli element bilgisi alınamadı. AI'a boş liste gönderilecek.");
        // The model is asked even without a page description, since an instruction such as opening
        // an address or waiting needs no element.
        description = "[]";
      }
      prompt = interpreter_prompt(*description, *user_instruction);
      prepared = true;
    } catch (const std::exception& e) {
      report.status = "ERROR";
      report.message = "AI yorumlama ve yürütme adımı (" + id_text + ": " + texts.step_name +
                       ") sırasında genel hata: " + e.what() + ". " + error_message;
      outer.logger->error(report.message, {.exc_info = true});
      failure_screenshot(outer, id_text, location);
    }
    if (prepared) {
      try {
        outer.logger->info("Adım " + id_text + " (AI Interpret): Gemini'ye gönderiliyor: '" + instruction + "'");
        const auto model = outer.gemini_service->get_model();
        // A service that passed its status check may still have no model to give, so the pointer
        // is tested before use.
        if (!model) throw StepFailure("Gemini modeli başlatılmamış.");
        // The steady clock is used because a change of the system time during the request would
        // distort the measured duration.
        const auto sent = std::chrono::steady_clock::now();
        const auto response = model->generate_content(prompt);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        // npos as the limit means that nothing is cut off: the reply is only stripped at its ends.
        const std::string reply = strip_and_cut(response.text(), std::string::npos);
        outer.logger->info("Adım " + id_text + " (AI Interpret): Gemini'den yanıt alındı (" + two_decimals(took) +
                           "s). Yanıt: " + reply);
        // Stored before it is parsed, so later steps can read the answer even when it turns out
        // not to be JSON or the action fails.
        keep_answer(outer, *response_storage_key, reply);

        // Only the parser gets the text without its fence; the stored answer and the error message
        // keep the reply as it came.
        const std::string cleaned = strip_reply_fence(reply);
        Json answer;
        try {
          answer = Json::parse(cleaned);
        } catch (const Json::exception& e) {
          // A syntax error, or a number no double can hold: either way no JSON to act on.
          throw StepFailure("AI yanıtı JSON olarak ayrıştırılamadı. " + error_message + "\nHata: " + e.what() +
                            "\nYanıt: " + reply);
        }
        outer.logger->info("Adım " + id_text + " (AI Interpret): AI yanıtı başarıyla JSON olarak ayrıştırıldı.");
        // The callback writes the decision to the log with the strategy as the model worded it.
        // perform works with the mapped strategy, so the two can differ.
        const AiDecision decision = decide_ai_action(answer, error_message, [&](const AiDecision& d) {
          outer.logger->info("Adım " + id_text + " (AI Interpret): AI tarafından belirlenen eylem: " + d.action +
                             ", Strateji: " + str_of(d.strategy) + ", Locator: " + str_of(d.locator) +
                             ", Değer: " + str_of(d.value));
        });
        perform(ctx, step_id, id_text, texts, decision, instruction);
        // Must stand between the action and the SUCCESS below. An operation that sent FAILED and
        // returned normally is turned into an exception here, and so takes the same way as one
        // that threw.
        if (const auto& reported = watch->failure()) {
          throw StepFailure("AI tarafından seçilen '" + decision.action + "' eylemi '" + *reported +
                            "' durumuyla sonuçlandı. " + error_message);
        }
        report.status = "SUCCESS";
        report.message = "AI komutu '" + instruction + "' başarıyla yorumlandı ve '" + decision.action +
                         "' eylemi gerçekleştirildi.\n" + texts.success_message;
        // Still inside the try: an upload that throws sends the step to a handler below, which
        // replaces the SUCCESS set just before. A screenshot that was not saved leaves the address
        // empty and the success stands.
        location = screenshot_to_cdn(outer, id_text);
      } catch (const webdriver::NoSuchElementException& e) {
        report.status = "FAILED";
        if (!starts_with(report.message, "Adım") && !starts_with(report.message, "AI"))
          report.message = "AI eylemi gerçekleştirilirken hata (" + texts.step_name + "): " + e.what() + ". " +
                           error_message;
        outer.logger->error(report.message);
        failure_screenshot(outer, id_text, location);
      } catch (const std::exception& e) {
        // Takes whatever is not a missing element: refused decisions, replies that are not JSON,
        // service errors. This handler has to come after the more specific one, because the first
        // that matches is used.
        report.status = "ERROR";
        report.message = "AI istemi işlenirken veya yorumlanırken API/beklenmedik hata (" + texts.step_name + "). " +
                         error_message + "\nDetay: " + e.what();
        outer.logger->error(report.message, {.exc_info = true});
        failure_screenshot(outer, id_text, location);
      }
    }
  }
  // Logs the failures that have not been logged yet. The messages of the checks at the start begin
  // with neither word and are written here; those of the handlers above begin with one of them and
  // were logged on the spot.
  if (report.status != "SUCCESS" && !starts_with(report.message, "Adım") && !starts_with(report.message, "AI"))
    outer.logger->error("Adım " + id_text + " (AI) ön kontrollerde veya işlem sırasında başarısız oldu: " +
                        report.message);

  report.reference = location;
  outer.logger->debug("RabbitMQ'ya gönderilecek: stepId=" + id_text + " (" + kind_of(step_id) +
                      "), status=" + report.status + " (<class 'str'>), sspath=" + text_or_none(location) + " (" +
                      (location ? "<class 'str'>" : "<class 'NoneType'>") + ")");
  // The step's work is done by now, so a status that cannot be sent is logged and does not become
  // an exception for the caller.
  try {
    report.epilogue({StepReport::Part::Status}, {StepReport::Part::Status});
  } catch (const std::exception& e) {
    outer.logger->error(std::string("Adım ") + id_text + " (AI) durum mesajı gönderilemedi: " + e.what());
  }
}

void process_ai_prompt(const StepContext& ctx, const StepId& step_id, const StepTexts& texts,
                       const std::optional<std::string>& prompt, const std::optional<std::string>& storage_key) {
  StepReport report(ctx, step_id, std::nullopt);
  const std::string id_text = report.step_id_text();
  const std::string head = "Adım " + id_text + " (AI: " + texts.step_name + "): ";
  try {
    // Read inside the outer try: when the title cannot be had, the step ends as ERROR before the
    // prompt is sent.
    report.page_name = ctx.page_title();
    std::optional<std::string> failure;
    // One chain, so the first unmet condition gives the message. The branch that sends the prompt
    // uses prompt and storage_key without a further test and depends on this.
    if (!ctx.gemini_service || !ctx.gemini_service->check_status())
      failure = head + "Gemini servisi başlatılamadığı için işlenemedi. " + texts.error_message;
    else if (!prompt || prompt->empty())
      failure = head + "Modele gönderilecek prompt boş veya None. " + texts.error_message;
    else if (!valid_storage_key(storage_key))
      failure = head + "Saklama anahtarı ($ ile başlayan) formatı geçersiz veya eksik. Bulunan: '" +
                text_or_none(storage_key) + "'. " + texts.error_message;
    if (failure) {
      report.status = "ERROR";
      report.message = *failure;
      ctx.logger->error(report.message);
    } else {
      try {
        ctx.logger->info(head + "Gemini modeline gönderiliyor. Prompt: '" + *prompt + "'");
        const auto model = ctx.gemini_service->get_model();
        if (!model) throw StepFailure("Gemini modeli başlatılmamış.");
        const auto sent = std::chrono::steady_clock::now();
        // The prompt goes out as the author wrote it, with no page description, and the reply is
        // kept untrimmed because it is meant to be read and not parsed.
        const std::string reply = model->generate_content(*prompt).text();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        ctx.logger->info(head + "Gemini'den yanıt alındı (" + two_decimals(took) + " saniye).");
        keep_answer(ctx, *storage_key, reply);
        // Only the message is set: the status the report started with stands unless a handler
        // changes it. An answer that keep_answer dropped still appears in full in this text.
        report.message = "AI istemi başarıyla işlendi (" + texts.step_name + ").\n" + texts.success_message +
                         "\n---\nAI Yanıtı:\n" + reply + "\n---";
        ctx.logger->info("Adım " + id_text + ": AI Yanıtı log mesajına eklendi.");
      } catch (const std::exception& e) {
        report.status = "ERROR";
        report.message = "AI istemi işlenirken hata oluştu (" + texts.step_name + "). " + texts.error_message +
                         "\nDetay: " + e.what();
        ctx.logger->error(report.message, {.exc_info = true});
      }
    }
  } catch (const std::exception& e) {
    report.status = "ERROR";
    report.message = "AI adımı (" + id_text + ": " + texts.step_name + ") işlenirken beklenmedik genel hata: " +
                     e.what() + ". " + texts.error_message;
    ctx.logger->error(report.message, {.exc_info = true});
  }
  // In agent mode the step ends here, with its outcome in the log and the answer in the value
  // store, and neither the detail record nor the status goes out.
  if (browser::detect_agent_mode()) return;
  try {
    // Unlike the interpreting step, this one sends a detail record besides the status; that record
    // needs the page title read at the start.
    report.epilogue({StepReport::Part::Detail, StepReport::Part::Status},
                    {StepReport::Part::Detail, StepReport::Part::Status});
  } catch (const std::exception& e) {
    ctx.logger->error("Adım " + id_text + " (AI) log kaydı gönderilemedi: " + e.what());
  }
}

void save_interactive_elements_info(const StepContext& ctx, const StepId& step_id, const StepTexts& texts,
                                    const std::optional<std::string>& storage_key) {
  StepReport report(ctx, step_id, std::nullopt);
  const std::string id_text = report.step_id_text();
  if (!valid_storage_key(storage_key)) {
    report.status = "ERROR";
    report.message = "Adım " + id_text + " (Save Elements): Geçersiz saklama anahtarı: '" + text_or_none(storage_key) +
                     "'. " + texts.error_message;
    ctx.logger->error(report.message);
  } else {
    try {
      auto description = get_interactive_elements_info(ctx);
      if (!description) {
        // A page without elements is a warning and not an error: the step goes on and stores "[]",
        // so a later step that reads the key finds valid JSON and not a value left by an earlier
        // run.
        report.status = "WARNING";
        report.message = "Adım " + id_text + " (Save Elements: " + texts.step_name +
                         "): Etkileşimli element bilgisi alınamadı veya bulunamadı. '" + *storage_key +
                         "' boş kaydedilecek. " + texts.error_message;
        ctx.logger->warning(report.message);
        description = "[]";
      }
      // Written directly and not through keep_answer, so a key with the no-save prefix is stored
      // here like any other.
      ValueStore::instance().write(*storage_key, *description);
      ctx.logger->info("Adım " + id_text + ": Etkileşimli element bilgisi shared_data'ya '" + *storage_key +
                       "' ile eklendi.");
      // Keeps the success text from replacing the warning set above when the description was
      // empty.
      if (report.status == "SUCCESS")
        report.message = "Etkileşimli element bilgileri başarıyla alındı ve '" + *storage_key +
                         "' anahtarına kaydedildi.\n" + texts.success_message;
    } catch (const std::exception& e) {
      report.status = "ERROR";
      report.message = "Etkileşimli element bilgileri alınırken/kaydedilirken hata (" + texts.step_name + "). " +
                       texts.error_message + "\nDetay: " + e.what();
      ctx.logger->error(report.message, {.exc_info = true});
    }
  }
  try {
    report.epilogue({StepReport::Part::Status}, {StepReport::Part::Status});
  } catch (const std::exception& e) {
    ctx.logger->error("Adım " + id_text + " (Save Elements) durum mesajı gönderilemedi: " + e.what());
  }
}

// ---- pieces ---------------------------------------------------------------------------

const std::string& interpreter_instructions() {
  // Put together once, at the first call, and kept until the process ends, which is why a
  // reference can be returned. The whole text goes to the model, indentation included. The action
  // names in it are the spellings perform compares with, so a change on one side needs the same
  // change on the other.
  static const std::string text = [] {
    const std::string i8(8, ' '), i10(10, ' '), i12(12, ' ');
    const std::vector<std::string> lines = {
        "Analyze the user command and interactive HTML element information in the given JSON list.",
        i8 + "Task: Determine the most appropriate Selenium action (`action`), the value required for the action "
             "(`value`, e.g., text to write or option to select), and the **most reliable locator** to find the "
             "target element.",
        "",
        i8 + "Locator Selection Rules (By Priority Order):",
        i8 + "1.  If the element has a **unique `id`**, use 'id' as `locator_strategy` and the ID as "
             "`locator_value`.",
        i8 + "2.  If there's no unique `id` but there's a **unique `name`** attribute, use 'name' as "
             "`locator_strategy` and name as `locator_value`.",
        i8 + "3.  If the above don't exist, generate the **simplest and most stable XPath** possible "
             "(`locator_strategy`: 'xpath', `locator_value`: generated XPath). When generating XPath:",
        i12 + "*   Prioritize using the element's **visible text** (e.g., `//button[normalize-space(.)='Login']`). "
              "But be very careful when using this, don't use it if there are multiple elements with the same "
              "text.",
        i12 + "*   If text is not suitable, use **meaningful and stable-looking attributes** like `data-testid`, "
              "`aria-label` (e.g., `//input[@data-testid='email-input']`).",
        i12 + "*   **Avoid** relying on dynamically changing `class` names or **absolute positional XPaths** that "
              "will break when page structure changes (e.g., `/html/body/div[1]/div[3]/...`).",
        "",
        i8 + "If no suitable element or reliable locator is found for the command, return 'error' as `action` and "
             "a message explaining why as `value`.",
        "",
        i8 + "Result Format: The response should be a JSON object containing **ONLY** the following keys:",
        i8 + "`{",
        i10 + "\"action\": \"click\" | \"type\" | \"select_option_by_text\" | \"error\"...,",
        i10 + "\"locator_strategy\": \"id\" | \"name\" | \"xpath\" | \"css\" | null,",
        i10 + "\"locator_value\": \"element_id_value\" | \"element_name_value\" | \"//xpath/expression\" | "
              "\".css-selector\" | null,",
        i10 + "\"value\": \"text_to_write\" | \"option_to_select\" | \"error_message\" | null",
        i8 + "}`",
        i8,
    };
    std::string joined;
    // The line break goes before each line but the first: "A" and "B" give "A\nB". The last list
    // entry is eight spaces, so the text ends in a break and that indentation.
    for (std::size_t k = 0; k < lines.size(); ++k) joined += (k ? "\n" : "") + lines[k];
    return joined;
  }();
  return text;
}

std::string interpreter_prompt(const std::string& page_description, const std::string& user_instruction) {
  const auto part = [](const char* role, const std::string& content) {
    return std::string("**") + role + "**\n" + content;
  };
  // Three parts with "---" between them: the rules, the page's JSON in a fenced block, and the
  // author's instruction at the end. The instruction "click Login" closes the prompt as
  // "**USER**", a line break and "click Login".
  return part("SYSTEM", interpreter_instructions()) + "\n---\n" +
         part("SYSTEM", "Sayfadaki etkileşimli elementlerin JSON bilgileri:\n```json\n" + page_description + "\n```") +
         "\n---\n" + part("USER", user_instruction);
}

// A prefix test, so whatever follows may vary: "$__ai_no_save_7" is such a key. It starts with "$"
// and therefore passes valid_storage_key as well.
bool is_no_save_key(const std::string& key) { return starts_with(key, "$__ai_no_save_"); }

}  // namespace korvane::ai
