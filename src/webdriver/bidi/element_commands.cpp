// The element commands, scripts and actions of a W3C session over BiDi.
// Elements are BiDi shared ids; each command is one script call into the
// page (page_scripts.hpp) and, for input, one input.performActions.

#include <algorithm>
#include <filesystem>
#include <map>
#include <typeinfo>

#include "webdriver/bidi/driver.hpp"
#include "webdriver/bidi/input.hpp"
#include "webdriver/bidi/page_scripts.hpp"
#include "webdriver/bidi/values.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/session.hpp"

namespace korvane::webdriver::bidi {

namespace {

Json text_value(std::string_view s) { return Json{{"type", "string"}, {"value", std::string(s)}}; }

std::string body_string(const Json& body, const char* name) {
  const auto it = body.is_object() ? body.find(name) : body.end();
  if (!body.is_object() || it == body.end() || !it->is_string())
    throw InvalidArgumentException(std::string("\"") + name + "\" must be a string");
  return it->get<std::string>();
}

}  // namespace

// ---- finding ---------------------------------------------------------------------

Json Driver::find(const std::string& root_id, const Json& body, bool many, const char* then) {
  const std::string using_ = body_string(body, "using");
  const std::string value = body_string(body, "value");
  static const char* const kStrategies[] = {"css selector", "link text", "partial link text", "tag name", "xpath"};
  if (std::none_of(std::begin(kStrategies), std::end(kStrategies), [&](const char* s) { return using_ == s; }))
    throw InvalidArgumentException("unknown locator strategy \"" + using_ + "\"");
  Json args = Json::array({text_value(using_), text_value(value),
                           root_id.empty() ? Json{{"type", "null"}} : node_argument(root_id),
                           Json{{"type", "boolean"}, {"value", many}},
                           Json{{"type", "number"}, {"value", implicit_wait_.count()}},
                           then ? text_value(then) : Json{{"type", "null"}}});
  // A read held for the next call goes out first, in the same round trip.
  auto held = std::move(held_);
  const auto deadline = std::chrono::steady_clock::now() + implicit_wait_;
  Json answer;
  for (;;) {
    std::vector<Connection::Call> calls;
    if (held && !held->sent) calls.push_back(title_read());
    calls.push_back({"script.callFunction", function_call(scripts::find(), args)});
    const std::string context = current_;
    const auto documents = documents_of(context);
    const auto answers = connection_->exchange(calls, implicit_wait_ + kCommandTimeout, [&] {
      return prompt_opened() || documents_of(context) != documents;
    });
    if (answers.size() == calls.size() && calls.size() == 2) settle(*held, answers[0]);
    if (!answers.empty()) {
      answer = answers.back();
      break;
    }
    if (prompt_opened()) throw UnexpectedAlertPresentException("a prompt opened while finding the element");
    // The page moved on under the wait: it goes on in the new document.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    args[4]["value"] = std::max<long long>(0, left.count());
  }
  if (answer.value("type", std::string()) == "error")
    raise_bidi(BidiError(answer.value("error", std::string("unknown error")), answer.value("message", std::string())));
  Json found = to_w3c(function_result(answer.contains("result") ? answer["result"] : Json::object()));
  const Json& element = then && found.is_array() && !found.empty() ? found[0] : found;
  if (many ? !found.is_array() : !is_element_reference(element))
    throw WebDriverException("the page answered the find with " + found.dump().substr(0, 200));
  return found;
}

Json Driver::find_then(const Json& body, const AfterFind& then, bool& done) {
  ++commands_;
  done = false;
  handle_open_prompt();
  if (then.kind == AfterFind::Nothing) return find({}, body, false);
  const bool mark = then.kind == AfterFind::MarkRed || then.kind == AfterFind::MarkRedToClick;
  const Json found = find({}, body, false, mark ? "mark" : "focus");
  done = found.size() == 2 && found[1].is_boolean() && found[1].get<bool>();
  const Json& element = found.at(0);
  if (done && then.kind == AfterFind::FocusForTyping) {
    primed_ = Primed{};
    primed_.element = element.begin().value().get<std::string>();
    primed_.command = commands_;
    primed_.at = std::chrono::steady_clock::now();
    primed_.focused = true;
  }
  return element;
}

Json Driver::find_element(const Args& a) { return find({}, a.body, false); }
Json Driver::find_elements(const Args& a) { return find({}, a.body, true); }
Json Driver::find_child_element(const Args& a) { return find(a.params.at(0), a.body, false); }
Json Driver::find_child_elements(const Args& a) { return find(a.params.at(0), a.body, true); }
Json Driver::find_from_shadow(const Args& a) { return find(a.params.at(0), a.body, false); }
Json Driver::find_all_from_shadow(const Args& a) { return find(a.params.at(0), a.body, true); }

Json Driver::active_element(const Args&) {
  Json active = page_read("() => document.activeElement", Json::array());
  if (!is_element_reference(active)) throw NoSuchElementException("no element has the focus");
  return active;
}

// ---- element state -----------------------------------------------------------------

Json Driver::read(const std::string& element_id, const char* what, const std::string& name) {
  return page_read(scripts::read(), Json::array({node_argument(element_id), text_value(what), text_value(name)}));
}

Json Driver::shadow_root(const Args& a) { return read(a.params.at(0), "shadow"); }
Json Driver::element_selected(const Args& a) { return read(a.params.at(0), "selected"); }
Json Driver::element_enabled(const Args& a) {
  const std::string& id = a.params.at(0);
  if (!primed_for(id)) return read(id, "enabled");
  primed_.command = commands_;  // the click after this may still use the point
  return primed_.enabled;
}

Json Driver::element_displayed(const Args& a) {
  const std::string& id = a.params.at(0);
  const Json answer = read(id, "displayed for click");
  if (!answer.is_array() || answer.size() != 3) return answer;  // a prompt opened
  primed_ = Primed{};
  primed_.element = id;
  primed_.command = commands_;
  primed_.at = std::chrono::steady_clock::now();
  primed_.enabled = answer[1].is_boolean() && answer[1].get<bool>();
  primed_.point = answer[2];
  return answer[0];
}
Json Driver::element_attribute(const Args& a) { return read(a.params.at(0), "attribute", a.params.at(1)); }
Json Driver::element_property(const Args& a) { return read(a.params.at(0), "property", a.params.at(1)); }
Json Driver::element_css(const Args& a) { return read(a.params.at(0), "css", a.params.at(1)); }
Json Driver::element_text(const Args& a) { return read(a.params.at(0), "text"); }
Json Driver::element_name(const Args& a) { return read(a.params.at(0), "name"); }
Json Driver::element_rect(const Args& a) { return read(a.params.at(0), "rect"); }

// ---- interaction --------------------------------------------------------------------

void Driver::perform(const Json& sources) {
  try {
    // Input that opens a prompt is not acknowledged until the prompt closes.
    connection_->call("input.performActions", {{"context", current_}, {"actions", sources}}, kCommandTimeout,
                      [this] { return prompt_opened(); });
  } catch (const BidiError& e) {
    raise_bidi(e);
  }
}

Json Driver::element_click(const Args& a) {
  const std::string& id = a.params.at(0);
  const auto seq = connection_->last_event();
  // Scrolling into view, the in-view centre point and the hit test are one
  // call (or were taken with "displayed" just before, when no scroll was
  // needed); the move, press and release go with the wait for the page to
  // handle them.
  Json point = primed_for(id) && primed_.point.is_array() ? primed_.point : Json();
  primed_ = Primed{};
  if (point.is_null()) point = page_call(scripts::click_point(), Json::array({node_argument(id)}));
  if (!point.is_array() || point.size() != 2) return nullptr;  // done in the page, or a prompt opened
  const Json pointer{{"type", "pointer"},
                     {"id", "korvane-mouse"},
                     {"parameters", {{"pointerType", "mouse"}}},
                     {"actions",
                      {{{"type", "pointerMove"}, {"x", point[0]}, {"y", point[1]}, {"origin", "viewport"}},
                       {{"type", "pointerDown"}, {"button", 0}},
                       {{"type", "pointerUp"}, {"button", 0}}}}};
  const std::string context = current_;
  const auto documents = documents_of(context);
  const auto answers = connection_->exchange(
      {{"input.performActions", {{"context", context}, {"actions", Json::array({pointer})}}},
       {"script.callFunction", function_call(scripts::release_wait(), Json::array())}},
      kCommandTimeout, [&] { return prompt_opened() || documents_of(context) != documents; });
  if (prompt_opened()) return nullptr;  // the click opened a prompt
  if (answers.empty()) {
    // The page went on to another document before the wait could answer.
    await_navigation(seq, false);
    return nullptr;
  }
  if (answers[0].value("type", std::string()) == "error")
    raise_bidi(BidiError(answers[0].value("error", std::string("unknown error")), answers[0].value("message", std::string())));
  // The wait failing means the document went away: a navigation, looked for next.
  await_navigation(seq, false);
  return nullptr;
}

Json Driver::element_clear(const Args& a) {
  page_call(scripts::clear(), Json::array({node_argument(a.params.at(0))}));
  return nullptr;
}

Json Driver::element_send_keys(const Args& a) {
  const std::string text = body_string(a.body, "text");
  const Json element = node_argument(a.params.at(0));
  // A field the step's find has just focused takes the keys at once.
  const bool focused = primed_for(a.params.at(0)) && primed_.focused;
  primed_ = Primed{};
  const Json focus = focused ? Json() : page_call(scripts::focus_for_typing(), Json::array({element}));
  if (focus.is_object() && focus.value("file", false)) {
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = std::min(text.find('\n', start), text.size());
      if (end > start) files.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (files.empty()) throw InvalidArgumentException("no file named for the file input");
    if (files.size() > 1 && !focus.value("multiple", false))
      throw InvalidArgumentException("the file input takes one file, not " + std::to_string(files.size()));
    for (const auto& f : files) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(f, ec)) throw InvalidArgumentException("file not found: " + f);
    }
    bidi("input.setFiles", {{"context", current_}, {"element", element}, {"files", files}});
    return nullptr;
  }
  if (!text.empty()) perform(typing_actions(text));
  return nullptr;
}

Json Driver::perform_actions(const Args& a) {
  if (!a.body.is_object() || !a.body.contains("actions")) throw InvalidArgumentException("\"actions\" is missing");
  perform(bidi_actions(a.body["actions"]));
  return nullptr;
}

Json Driver::release_actions(const Args&) {
  bidi("input.releaseActions", {{"context", current_}});
  return nullptr;
}

// ---- scripts -------------------------------------------------------------------------

namespace {

const Json& script_arguments(const Json& body) {
  static const Json none = Json::array();
  const auto it = body.find("args");
  if (it == body.end() || it->is_null()) return none;
  if (!it->is_array()) throw InvalidArgumentException("\"args\" must be an array");
  return *it;
}

// The windows a script in the current frame can reach: its window's top, and
// every frame below it, in document order. Plain loops: pages replace globals.
std::string reachable_windows(std::string_view then) {
  return "(pick) => {\n"
         "  const all = [];\n"
         "  const add = (w) => {\n"
         "    for (let i = 0; i < all.length; i++) if (all[i] === w) return;\n"
         "    all[all.length] = w;\n"
         "    for (let i = 0; i < w.length; i++) add(w[i]);\n"
         "  };\n"
         "  add(window.top);\n"
         "  add(window);\n"
         "  " + std::string(then) + "\n}";
}

}  // namespace

std::map<std::string, std::string> Driver::window_handles_for_script(const std::vector<std::string>& contexts) {
  // BiDi passes a window to a script only as a handle of the script's own
  // realm: the reachable windows are listed once to find each one's place,
  // then each needed one is handed back as a handle.
  static const std::string list = reachable_windows("return all;");
  static const std::string pick = reachable_windows("return all[pick];");
  const Json windows = page_read(list, Json::array());
  std::vector<Connection::Call> calls;
  std::vector<std::string> wanted;
  for (const std::string& context : contexts) {
    if (std::find(wanted.begin(), wanted.end(), context) != wanted.end()) continue;
    std::size_t index = 0;
    while (index < windows.size() && !(windows[index].is_object() && windows[index].size() == 1 &&
                                       windows[index].begin().value() == context))
      ++index;
    if (index == windows.size())
      throw NoSuchWindowException("the window or frame \"" + context + "\" is not reachable from the current frame");
    Json params = function_call(pick, Json::array({Json{{"type", "number"}, {"value", index}}}));
    params["resultOwnership"] = "root";
    calls.push_back({"script.callFunction", std::move(params)});
    wanted.push_back(context);
  }
  std::map<std::string, std::string> handles;
  const auto answers = bidi_all(calls);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Json value = function_result(answers[i]);
    const std::string handle = value.value("handle", std::string());
    if (handle.empty()) throw UnsupportedOperationException("the browser gave no handle for a window");
    handles[wanted[i]] = handle;
  }
  return handles;
}

Json Driver::execute_sync(const Args& a) { return execute_script(a.body, false); }
Json Driver::execute_async(const Args& a) { return execute_script(a.body, true); }

Json Driver::execute_script(const Json& body, bool async) {
  const std::string script = body_string(body, "script");
  const Json& w3c_args = script_arguments(body);
  std::vector<std::string> contexts;
  window_references(w3c_args, contexts);
  const auto handles = contexts.empty() ? std::map<std::string, std::string>() : window_handles_for_script(contexts);
  Json args = Json::array();
  for (const auto& arg : w3c_args)
    args.push_back(to_local_value(arg, [&](const std::string& context, bool) {
      return Json{{"handle", handles.at(context)}};
    }));
  // The handles keep their windows from being collected: let go once done.
  struct Release {
    Driver& driver;
    const std::map<std::string, std::string>& handles;
    ~Release() {
      if (handles.empty()) return;
      Json list = Json::array();
      for (const auto& [context, handle] : handles) list.push_back(handle);
      try {
        driver.connection_->call("script.disown", {{"handles", list}, {"target", {{"context", driver.current_}}}},
                                 kCommandTimeout);
      } catch (const std::exception&) {
        // The realm went with its document, and its handles with it.
      }
    }
  } release{*this, handles};
  // The page enforces the time-out; this side only stops waiting for a page
  // too busy to run its timer.
  const auto wait = script_timeout_ ? *script_timeout_ + std::chrono::milliseconds(5'000) : std::chrono::hours(24);
  std::optional<Json> result;
  try {
    result = call_function(scripts::user_script(script, async, script_timeout_ ? std::optional(script_timeout_->count()) : std::nullopt),
                           std::move(args), wait);
  } catch (const DocumentUnloaded&) {
    throw JavascriptException("the page navigated away before the script finished");
  } catch (const TimeoutException& e) {
    if (typeid(e) != typeid(TimeoutException)) throw;
    throw ScriptTimeoutException("the script did not finish within " +
                                 std::to_string(script_timeout_ ? script_timeout_->count() : 0) + " ms");
  }
  return result ? to_w3c(*result) : Json(nullptr);
}

}  // namespace korvane::webdriver::bidi
