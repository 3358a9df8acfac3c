// Each command's plain case on the fast route; anything else goes to the
// driver before the page has seen it.
#include "webdriver/devtools/fast_route.hpp"

#include "webdriver/devtools/fast_route_internal.hpp"
#include "webdriver/devtools/key_events.hpp"
#include "webdriver/devtools/page_scripts.hpp"
#include "webdriver/session.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace korvane::webdriver {
using namespace fast_route_detail;
using namespace page_scripts;

namespace {

// The viewport as the step's screenshot: PNG with the fastest encoding,
// which keeps the pixels and only makes the file larger.
const Json kScreenshotParams = {{"format", "png"}, {"captureBeyondViewport", false}, {"optimizeForSpeed", true}};

// Attributes with no rules of their own in the W3C command, which the route reads as written.
bool plain_attribute(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.rfind("data-", 0) == 0 || lower.rfind("aria-", 0) == 0) return lower.size() > 5;
  static const char* const kPlainNames[] = {"id",   "class", "name",  "title", "type",   "placeholder", "href",
                                            "src",  "alt",   "role",  "for",   "lang",   "tabindex",    "action",
                                            "method", "target", "rel", "maxlength", "minlength", "autocomplete",
                                            "label", "form", "min", "max", "step", "pattern"};
  for (const char* known : kPlainNames) {
    if (lower == known) return true;
  }
  return false;
}

}  // namespace

std::optional<Json> FastRoute::try_execute(Command command, const Json& body, std::string_view element_id,
                                           std::string_view name) {
  switch (command) {
    case Command::FindElement:
    case Command::FindElements:
    case Command::FindChildElement:
    case Command::FindChildElements:
    case Command::ElementClick:
    case Command::ElementSendKeys:
    case Command::ExecuteScript:
    case Command::IsElementDisplayed:
    case Command::IsElementEnabled:
    case Command::GetElementText:
    case Command::GetElementRect:
    case Command::GetElementAttribute:
    case Command::GetElementProperty:
    case Command::GetTitle:
    case Command::GetCurrentUrl:
      break;
    default:
      return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  const Stopwatch timing(command_ns_);
  release_objects_now_and_then();
  acted_ = false;
  // A look-ahead is only ever for the command right after the one that found it.
  Ahead* ahead = ahead_for(element_id);
  std::optional<Ahead> kept = ahead ? std::move(*ahead) : std::optional<Ahead>();
  ahead_.reset();
  try {
    std::optional<Json> answer;
    switch (command) {
      case Command::FindElement: answer = find(body, {}, false, {}, nullptr); break;
      case Command::FindElements: answer = find(body, {}, true, {}, nullptr); break;
      case Command::FindChildElement: answer = find(body, element_id, false, {}, nullptr); break;
      case Command::FindChildElements: answer = find(body, element_id, true, {}, nullptr); break;
      case Command::ElementClick: answer = click(element_id, kept ? kept->point : std::nullopt); break;
      case Command::ElementSendKeys:
        answer = send_keys(element_id, body, kept && kept->typing && body.is_object() && body.value("text", Json()) == Json(*kept->typing));
        break;
      case Command::ExecuteScript: answer = script(body); break;
      case Command::IsElementDisplayed:
        if (kept && kept->displayed) {
          answer = Json(true);
          kept->displayed = false;  // enabled and the click point stay for the next commands
          ahead_ = std::move(kept);
        } else {
          answer = displayed(element_id);
        }
        break;
      case Command::IsElementEnabled:
        if (kept && kept->enabled) {
          answer = *kept->enabled;
          kept->enabled.reset();  // the click point stays for the click
          ahead_ = std::move(kept);
        } else {
          answer = read_element(element_id, kEnabled);
        }
        break;
      case Command::GetElementText: answer = read_element(element_id, kText); break;
      case Command::GetElementRect: answer = read_element(element_id, kRect); break;
      case Command::GetElementAttribute:
        if (plain_attribute(name)) {
          const auto held = read_element(element_id, kAttribute, Json::array({Json{{"value", std::string(name)}}}));
          if (held && held->is_object() && held->contains("value")) answer = (*held)["value"];
        }
        break;
      case Command::GetElementProperty: {
        const auto held = read_element(element_id, kProperty, Json::array({Json{{"value", std::string(name)}}}));
        if (held && held->is_object() && held->contains("value")) answer = (*held)["value"];
        break;
      }
      case Command::GetTitle: answer = read_page("document.title"); break;
      case Command::GetCurrentUrl: answer = read_page("document.location.href"); break;
      default: break;
    }
    if (answer) ++answered_;
    return answer;
  } catch (const DialogOpened&) {
    // Before any input the driver answers (and meets the dialog); after it,
    // the input happened and opened the dialog, which is the command's outcome.
    if (!acted_) return std::nullopt;
    ++answered_;
    return Json(nullptr);
  } catch (const WebDriverException&) {
    // Until the page has seen input, a failure (a document gone, a node
    // removed, the connection lost) leaves the command to the driver.
    if (acted_) throw;
    return std::nullopt;
  }
}

std::optional<Json> FastRoute::find_then(const Json& body, const AfterFind& then, bool& done) {
  done = false;
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  const Stopwatch timing(command_ns_);
  ahead_.reset();
  AfterFind wanted = then;
  if (wanted.kind == AfterFind::FocusForTyping && key_events_of(wanted.text).empty()) wanted.kind = AfterFind::Nothing;
  try {
    release_objects_now_and_then();
    acted_ = false;
    auto answer = find(body, {}, false, wanted, &done);
    if (answer) {
      ++answered_;
    } else {
      done = false;
    }
    return answer;
  } catch (const DialogOpened&) {  // the driver's find meets the dialog
  } catch (const WebDriverException&) {
  }
  done = false;
  return std::nullopt;
}

std::optional<Json> FastRoute::find(const Json& body, std::string_view scope_id, bool many, const AfterFind& then,
                                    bool* done) {
  if (implicit_wait_ms_ != 0 || !body.is_object()) return std::nullopt;
  const std::string using_ = body.value("using", std::string());
  if (using_ != "css selector" && using_ != "xpath") return std::nullopt;
  const Json value = body.value("value", Json());
  if (!value.is_string()) return std::nullopt;
  // The deep serialisation names each element's backend node and document,
  // the parts of its reference, in the same answer.
  const Json serialization{{"serialization", "deep"}, {"maxDepth", 1}};
  Json answer;
  std::optional<std::string> typing, shot;
  Json marked;  // what a click asks next, read with the border
  if (scope_id.empty()) {
    const bool keep = !many && then.kind != AfterFind::Nothing;
    std::vector<DevToolsConnection::Command> calls{
        {"Runtime.evaluate", {{"expression", "(" + kFind + ").call(document, " + Json(using_).dump() + ", " +
                                                 value.dump() + ", " + (many ? "true" : "false") + ", " +
                                                 (keep ? "true" : "false") + ")"},
                              {"objectGroup", kObjectGroup},
                              {"serializationOptions", serialization}}}};
    // What the step does to the element next goes in the same batch, on the
    // element the find kept in the page.
    const bool to_click = then.kind == AfterFind::MarkRedToClick;
    if (then.kind == AfterFind::MarkRed || to_click) {
      calls.push_back({"Runtime.evaluate",
                       {{"expression", "(" + kMarkFound + ")(" + (to_click ? "true" : "false") + ")"},
                        {"returnByValue", true}}});
      // The step's screenshot follows the border at once. Sent after the
      // input instead, it would show the page after the click: the browser
      // captures once the page has handled the input it already holds.
      if (to_click) calls.push_back({"Page.captureScreenshot", kScreenshotParams});
    } else if (then.kind == AfterFind::FocusForTyping) {
      calls.push_back({"Runtime.evaluate",
                       {{"expression", std::string("(function (keyUps) { const key = '") + kFoundKey +
                                           "'; const el = window[key]; delete window[key]; return !!el && (" +
                                           kFocusForTyping + ").call(el, keyUps); })(" +
                                           std::to_string(key_ups(key_events_of(then.text))) + ")"},
                        {"returnByValue", true}}});
    }
    auto answers = ask_all(calls);
    answer = std::move(answers.front());
    if (answers.size() > 1) {
      const Json& value = answers[1]["result"].value("value", Json());
      const bool happened = !answers[1].contains("exceptionDetails") && (value == Json(true) || value.is_object());
      if (done) *done = happened;
      if (happened && then.kind == AfterFind::FocusForTyping) typing = then.text;
      if (happened && to_click) {
        marked = value.value("ahead", Json());
        if (answers.size() > 2 && answers[2].contains("data") && answers[2]["data"].is_string())
          shot = answers[2]["data"].get<std::string>();
      }
    }
  } else {
    const auto scope = object_of(scope_id);
    if (!scope) return std::nullopt;
    answer = ask("Runtime.callFunctionOn",
                 {{"objectId", *scope},
                  {"functionDeclaration", kFind},
                  {"arguments", Json::array({Json{{"value", using_}}, Json{{"value", value}}, Json{{"value", many}}})},
                  {"objectGroup", kObjectGroup},
                  {"serializationOptions", serialization}});
  }
  if (answer.contains("exceptionDetails")) return std::nullopt;  // an invalid selector: the driver's error
  const Json& found = answer["result"].value("deepSerializedValue", Json::object());
  const auto reference = [&](const Json& node) -> std::optional<Json> {
    if (node.value("type", std::string()) != "node") return std::nullopt;
    const Json& v = node.value("value", Json::object());
    if (!v.contains("backendNodeId") || !v.contains("loaderId") || v.value("nodeType", 0) != 1) return std::nullopt;
    {
      std::lock_guard lock(loader_mutex_);
      if (v["loaderId"] != loader_) return std::nullopt;
    }
    return Json{{std::string(kElementKey), "f." + target_ + ".d." + v["loaderId"].get<std::string>() + ".e." +
                                               std::to_string(v["backendNodeId"].get<long long>())}};
  };
  if (!many) {
    auto one = reference(found);  // none: not found, or not an element: the driver's error
    if (!one) {
      if (done) *done = false;
      return one;
    }
    // The found element's object comes with the answer: later calls on it
    // need no lookup of their own.
    const std::string object = answer["result"].value("objectId", std::string());
    const std::string id = (*one)[std::string(kElementKey)].get<std::string>();
    if (!object.empty()) objects_[id] = object;
    if (shot) {
      look_ahead(id, marked);
      ahead_->screenshot = std::move(shot);
    }
    if (typing) {
      ahead_ = Ahead{};
      ahead_->element = id;
      ahead_->typing = typing;
      ahead_->navigations = navigations_;
      ahead_->when = std::chrono::steady_clock::now();
    }
    if (ahead_) ahead_requests_ = driver_requests_;
    return one;
  }
  if (found.value("type", std::string()) != "array") return std::nullopt;
  Json all = Json::array();
  for (const Json& node : found.value("value", Json::array())) {
    auto one = reference(node);
    if (!one) return std::nullopt;
    all.push_back(std::move(*one));
  }
  return all;
}

std::optional<bool> FastRoute::await_presence(const Json& body, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  if (!usable() || implicit_wait_ms_ != 0 || !body.is_object()) return std::nullopt;
  const std::string using_ = body.value("using", std::string());
  const Json value = body.value("value", Json());
  if ((using_ != "css selector" && using_ != "xpath") || !value.is_string()) return std::nullopt;
  const Stopwatch timing(command_ns_);
  ahead_.reset();
  // Within the connection's own time-out for one call; a longer wait is the caller's to repeat.
  const long long ms = std::clamp<long long>(timeout.count(), 0, 25'000);
  try {
    const Json answer = ask("Runtime.evaluate", {{"expression", "(" + kAwaitPresence + ")(" + Json(using_).dump() + ", " +
                                                                    value.dump() + ", " + std::to_string(ms) + ")"},
                                                 {"awaitPromise", true},
                                                 {"returnByValue", true}});
    const Json& found = answer["result"].value("value", Json());
    if (answer.contains("exceptionDetails") || !found.is_boolean()) return std::nullopt;
    return found.get<bool>();
  } catch (const DialogOpened&) {  // the driver's find meets the dialog
  } catch (const WebDriverException&) {  // the document went away under the wait: find again
  }
  return std::nullopt;
}

std::optional<Json> FastRoute::click(std::string_view element_id, std::optional<std::tuple<double, double, bool>> known) {
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  double x = 0, y = 0;
  bool armed = false;
  if (known) {
    // The "displayed" just before found the point (and armed the release).
    std::tie(x, y, armed) = *known;
  } else {
    const Json point = call_on(*object, kClickPoint, Json::array({Json{{"value", true}}}));
    const Json& value = point["result"].value("value", Json());
    if (point.contains("exceptionDetails") || !value.is_array() || value.size() < 2) return std::nullopt;
    x = value[0].get<double>();
    y = value[1].get<double>();
    armed = value.size() == 3;
  }
  const std::uint64_t before = navigations_;
  // From the first event on the page has seen the click: whatever follows is
  // the click's outcome, never a reason to hand it to the driver.
  acted_ = true;
  std::vector<DevToolsConnection::Command> events;
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Json event{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}};
    if (std::string_view(type) != "mouseMoved") event["clickCount"] = 1;
    events.push_back({"Input.dispatchMouseEvent", std::move(event)});
  }
  send_input(std::move(events), before, armed);
  return Json(nullptr);
}

std::optional<Json> FastRoute::displayed(std::string_view element_id) {
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  const Json answer = call_on(*object, kDisplayedAhead);
  const Json& value = answer["result"].value("value", Json());
  if (answer.contains("exceptionDetails") || !value.is_object()) return std::nullopt;
  look_ahead(element_id, value);
  ahead_->displayed = false;  // this very command answers it
  ahead_requests_ = driver_requests_;
  return Json(true);
}

std::optional<Json> FastRoute::send_keys(std::string_view element_id, const Json& body, bool focused_already) {
  if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) return std::nullopt;
  auto events = key_events_of(body["text"].get<std::string>());
  if (events.empty()) return std::nullopt;
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  if (!focused_already) {
    const Json focused = call_on(*object, kFocusForTyping, Json::array({Json{{"value", key_ups(events)}}}));
    if (focused.contains("exceptionDetails") || focused["result"].value("value", Json()) != Json(true)) return std::nullopt;
  }
  const std::uint64_t before = navigations_;
  acted_ = true;
  send_input(std::move(events), before, true);
  return Json(nullptr);
}

std::optional<Json> FastRoute::script(const Json& body) {
  if (!body.is_object() || !body.contains("script") || !body["script"].is_string() || !body.contains("args") ||
      !body["args"].is_array()) {
    return std::nullopt;  // the driver's "invalid argument"
  }
  // Elements among the arguments travel as objects of the page; anything the
  // route cannot resolve (stale, another document, a window, a shadow root)
  // is the driver's to report, before the script runs.
  Json nodes = Json::array(), paths = Json::array(), path = Json::array();
  bool unknown_reference = false;
  const std::function<Json(const Json&)> swap_elements = [&](const Json& v) -> Json {
    if (v.is_array()) {
      Json out = Json::array();
      for (std::size_t i = 0; i < v.size(); ++i) {
        path.push_back(i);
        out.push_back(swap_elements(v[i]));
        path.erase(path.size() - 1);
      }
      return out;
    }
    if (!v.is_object()) return v;
    if (v.size() == 1 && v.contains(std::string(kElementKey)) && v.begin()->is_string()) {
      const auto object = object_of(v.begin()->get<std::string>());
      if (!object) unknown_reference = true;
      if (object) nodes.push_back(Json{{"objectId", *object}}), paths.push_back(path);
      return nullptr;
    }
    for (const char* special : {"window-fcc6-11e5-b4f8-330a88ab9d7f", "frame-075b-4da1-b6ba-e579c2d3230a",
                                "shadow-6066-11e4-a52e-4f735466cecf", kElementKey.data()}) {
      if (v.contains(special)) unknown_reference = true;
    }
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      path.push_back(it.key());
      out[it.key()] = swap_elements(it.value());
      path.erase(path.size() - 1);
    }
    return out;
  };
  const Json args = swap_elements(body["args"]);
  if (unknown_reference) return std::nullopt;

  const std::uint64_t before = navigations_;
  acted_ = true;  // from here on the page may have run the script
  Json answer;
  try {
    // A script with no time-out set may run as long as it likes, as on the driver's route.
    const long long limit = script_timeout_ms_ < 0 ? 24LL * 3600 * 1000 : script_timeout_ms_.load();
    const auto timeout = std::chrono::milliseconds(std::max<long long>(limit, 1000));
    const auto dialog_opened = [this] { return dialogs_ > 0; };
    if (nodes.empty()) {
      answer = devtools_->call("Runtime.evaluate",
                               {{"expression", "(" + kRunScript + ")(" + body["script"].dump() + ", " + args.dump() +
                                                   ", " + paths.dump() + ")"},
                                {"returnByValue", true}},
                               timeout, dialog_opened);
    } else {
      Json arguments = Json::array({Json{{"value", body["script"]}}, Json{{"value", args}}, Json{{"value", paths}}});
      for (const Json& node : nodes) arguments.push_back(node);
      answer = devtools_->call("Runtime.callFunctionOn",
                               {{"objectId", nodes[0]["objectId"]},
                                {"functionDeclaration", kRunScript},
                                {"arguments", arguments},
                                {"returnByValue", true}},
                               timeout, dialog_opened);
    }
  } catch (const TimeoutException&) {
    throw ScriptTimeoutException("script timeout");
  }
  if (answer.is_null()) throw DialogOpened{};  // the script opened it; the command ends as the driver's does
  const Json& outcome = answer["result"].value("value", Json());
  if (answer.contains("exceptionDetails") || !outcome.is_object()) {
    throw WebDriverException("DevTools: the script runner failed in the page");
  }
  if (outcome.contains("notRun")) {
    acted_ = false;  // nothing ran: the driver compiles and reports it
    return std::nullopt;
  }
  settle_navigation(before, false);
  if (outcome.contains("value")) return outcome["value"];
  const HttpResult kept = session_.transport().request(
      HttpMethod::Post, session_path_ + "/execute/sync", Json{{"script", kHandBack}, {"args", Json::array()}}.dump(),
      false);
  return decode_response(kept.status, kept.body);
}

std::optional<Json> FastRoute::read_element(std::string_view element_id, const std::string& reader,
                                            const Json& arguments) {
  const auto object = object_of(element_id);
  if (!object) return std::nullopt;
  const Json answer = call_on(*object, reader, arguments);
  const Json& value = answer["result"].value("value", Json());
  if (answer.contains("exceptionDetails") || value.is_null()) return std::nullopt;
  return value;
}

std::optional<Json> FastRoute::read_page(const char* expression) {
  const Json answer = ask("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  const Json& value = answer["result"].value("value", Json());
  if (answer.contains("exceptionDetails") || !value.is_string()) return std::nullopt;
  return value;
}

std::optional<std::string> FastRoute::marked_screenshot_base64(std::string_view element_id) {
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  const Stopwatch timing(screenshot_ns_);
  ahead_.reset();
  try {
    const auto object = object_of(element_id);
    if (!object) return std::nullopt;
    // A page's commands run in order: the capture sees the border.
    const auto answers = ask_all({{"Runtime.callFunctionOn",
                                   {{"objectId", *object},
                                    {"functionDeclaration", kMarkThis},
                                    {"returnByValue", true}}},
                                  {"Page.captureScreenshot", kScreenshotParams}});
    if (answers[0].contains("exceptionDetails") || answers[0]["result"].value("value", Json()) != Json(true) ||
        !answers[1].contains("data") || !answers[1]["data"].is_string()) {
      return std::nullopt;
    }
    ++answered_;
    return answers[1]["data"].get<std::string>();
  } catch (const DialogOpened&) {  // the driver's route reports the dialog
  } catch (const WebDriverException&) {
  }
  return std::nullopt;
}

std::optional<std::string> FastRoute::screenshot_base64() {
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  const Stopwatch timing(screenshot_ns_);
  // The one the find before a click took right after the border, when
  // nothing has happened since; the look-ahead for the click stays.
  if (ahead_ && ahead_->screenshot && ahead_for(ahead_->element)) {
    std::string data = std::move(*ahead_->screenshot);
    ahead_->screenshot.reset();
    ++answered_;
    return data;
  }
  ahead_.reset();
  try {
    const Json shot = ask("Page.captureScreenshot", kScreenshotParams);
    if (!shot.contains("data") || !shot["data"].is_string()) return std::nullopt;
    ++answered_;
    return shot["data"].get<std::string>();
  } catch (const DevToolsError&) {
    return std::nullopt;
  } catch (const DialogOpened&) {
    return std::nullopt;  // the driver's route reports the dialog
  }
}

}  // namespace korvane::webdriver
