/*
 * Carries out the W3C WebDriver commands of a Firefox session by turning each into BiDi calls on
 * one Connection. A request enters at Driver::command, which matches it against the table in
 * Routes, deals with an open prompt where the row asks for it, and runs the handler, which sends
 * commands and reshapes the answers. Meanwhile a listener on the connection's reader thread
 * records open prompts, document changes and top-level windows under prompts_mutex_; waiting calls
 * consult that record to stop early. top_ names the chosen window and current_ the chosen frame in
 * it, and both are set by new_session, so that has to run before the page commands.
 */
#include "webdriver/bidi/driver.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "webdriver/bidi/page_scripts.hpp"
#include "webdriver/bidi/values.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/session.hpp"

namespace korvane::webdriver::bidi {

namespace {

using namespace std::chrono_literals;

// The events a W3C session follows: prompts, and the navigations a click or
// history step may start.
const char* const kEvents[] = {
    "browsingContext.userPromptOpened", "browsingContext.userPromptClosed", "browsingContext.contextCreated",
    "browsingContext.contextDestroyed", "browsingContext.navigationStarted", "browsingContext.load",
    "browsingContext.domContentLoaded", "browsingContext.fragmentNavigated", "browsingContext.navigationFailed",
};

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Accepts whole numbers however they are written: 1500 and 1500.0 pass, while 1.5 fails because
// its floor is 1. The limit is the largest range in which a double holds each integer exactly, so
// the comparisons made in double lose nothing before the value is read as long long.
std::chrono::milliseconds timeout_value(const Json& v, const char* name) {
  constexpr double kMax = 9007199254740991.0;  // 2^53 - 1
  if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > kMax || v.get<double>() != std::floor(v.get<double>()))
    throw InvalidArgumentException(std::string("the \"") + name + "\" time-out must be an integer of 0 or more ms");
  return std::chrono::milliseconds(v.get<long long>());
}

// Looks a key up without throwing. A body that is no object, or lacks the key, gives a shared
// null, so lookups can be chained and a missing level simply reads as null. The result otherwise
// points into `body`, which must outlive it.
const Json& member(const Json& body, const char* name) {
  static const Json missing;
  if (!body.is_object()) return missing;
  const auto it = body.find(name);
  return it == body.end() ? missing : *it;
}

std::string string_member(const Json& body, const char* name) {
  const Json& v = member(body, name);
  if (!v.is_string()) throw InvalidArgumentException(std::string("\"") + name + "\" must be a string");
  return v.get<std::string>();
}

// "https://host:8080/a/b?c" → {"https", "host", "/a/b"}.
struct UrlParts {
  std::string scheme, host, path;
};
// Splits just far enough for the cookie rules. An address without "://" keeps only its scheme:
// "data:text/html,x" gives {"data", "", ""}, and the empty host then matches no cookie that has a
// domain.
UrlParts url_parts(const std::string& url) {
  UrlParts p;
  const auto colon = url.find(':');
  if (colon == std::string::npos) return p;
  p.scheme = lower(url.substr(0, colon));
  if (url.compare(colon, 3, "://") != 0) return p;
  const auto start = colon + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User info goes before the port is looked for, since it may hold a colon itself:
  // "u:p@host:8080" first becomes "host:8080", then "host".
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 host has colons of its own, so it is cut at the closing bracket, which is kept:
  // "[::1]:80" gives "[::1]".
  if (!authority.empty() && authority.front() == '[') {
    p.host = authority.substr(0, authority.find(']') + 1);
  } else {
    p.host = lower(authority.substr(0, authority.find(':')));
  }
  if (end != std::string::npos && url[end] == '/') p.path = url.substr(end, url.find_first_of("?#", end) - end);
  if (p.path.empty()) p.path = "/";
  return p;
}

// Tells whether `host` is the domain or lies below it; a leading dot is ignored. For
// "shop.example.com" and ".example.com" the tails agree and host[16 - 11 - 1] is the dot, so it
// matches. "myexample.com" has the same tail but a "y" at that place, so it does not. `host` must
// already be in lower case, as url_parts leaves it.
bool domain_matches(const std::string& host, std::string domain) {
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  domain = lower(domain);
  return host == domain || (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                            host[host.size() - domain.size() - 1] == '.');
}

// A prefix counts only when it ends at a segment border: "/docs" takes in "/docs/a" but not
// "/docsets".
bool path_matches(const std::string& path, const std::string& cookie_path) {
  if (cookie_path.empty() || path == cookie_path) return true;
  if (path.rfind(cookie_path, 0) != 0) return false;
  // The index is in range here: `path` starts with `cookie_path` and differs from it, so it is at
  // least one character longer.
  return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

// Turns a cookie as BiDi reports it into the W3C form. BiDi wraps the value in an object whose
// inner "value" holds the text, and spells sameSite in lower case. A sameSite other than the three
// known words, or an expiry that is no number, is left out of the result.
Json w3c_cookie(const Json& c) {
  Json out{{"name", c.value("name", std::string())},
           {"value", c.contains("value") && c["value"].is_object() ? c["value"].value("value", std::string()) : ""},
           {"path", c.value("path", std::string("/"))},
           {"domain", c.value("domain", std::string())},
           {"secure", c.value("secure", false)},
           {"httpOnly", c.value("httpOnly", false)}};
  const std::string same_site = c.value("sameSite", std::string());
  if (same_site == "strict") out["sameSite"] = "Strict";
  else if (same_site == "lax") out["sameSite"] = "Lax";
  else if (same_site == "none") out["sameSite"] = "None";
  if (const auto expiry = c.find("expiry"); expiry != c.end() && expiry->is_number()) out["expiry"] = *expiry;
  return out;
}

}  // namespace

// The listener runs on the reader thread while commands run on another, hence the lock around each
// change to the maps. It sees an event before the event is logged, so once wait_event returns one,
// the maps already reflect it. It must not call the connection, which needs this very thread to
// read on.
Driver::Driver(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
  connection_->on_event([this](const Event& e) {
    if (e.method == "browsingContext.userPromptOpened") {
      Prompt p;
      p.context = e.params.value("context", std::string());
      p.type = e.params.value("type", std::string("alert"));
      p.message = e.params.value("message", std::string());
      p.default_value = e.params.value("defaultValue", std::string());
      std::lock_guard lock(prompts_mutex_);
      prompts_[p.context] = std::move(p);
    } else if (e.method == "browsingContext.userPromptClosed") {
      std::lock_guard lock(prompts_mutex_);
      prompts_.erase(e.params.value("context", std::string()));
    } else if (e.method == "browsingContext.domContentLoaded") {
      // The count says that a context's document was replaced, not which document it has.
      // call_function compares it before and during a script, and a destroyed context raises it
      // too, so a script waiting in a closed frame stops as well.
      std::lock_guard lock(prompts_mutex_);
      ++documents_[e.params.value("context", std::string())];
    } else if (e.method == "browsingContext.contextDestroyed") {
      std::lock_guard lock(prompts_mutex_);
      ++documents_[e.params.value("context", std::string())];
      prompts_.erase(e.params.value("context", std::string()));
      tops_.erase(e.params.value("context", std::string()));
    } else if (e.method == "browsingContext.contextCreated" && e.params.value("parent", Json()).is_null()) {
      std::lock_guard lock(prompts_mutex_);
      tops_.insert(e.params.value("context", std::string()));
    }
  });
}

// ---- BiDi calls and their errors ---------------------------------------------

void Driver::raise_bidi(const BidiError& e) const {
  const std::string& code = e.code();
  std::string message = e.what();
  if (code == "no such node") raise_error("stale element reference", "the element is no longer in the page (" + message + ")");
  if (code == "no such frame") raise_error("no such window", "the window or frame is closed (" + message + ")");
  if (code == "no such user prompt" || code == "no such alert") raise_error("no such alert", message);
  if (code == "unable to capture screen") raise_error("unable to capture screen", message);
  if (code == "no such history entry") raise_error("unknown error", message);
  if (is_known_error(code)) raise_error(code, message);
  raise_error("unknown error", code + ": " + message);
}

Json Driver::bidi(std::string_view method, const Json& params, std::chrono::milliseconds timeout) {
  try {
    return connection_->call(method, params, timeout);
  } catch (const BidiError& e) {
    raise_bidi(e);
  }
}

std::vector<Json> Driver::bidi_all(const std::vector<Connection::Call>& calls, std::chrono::milliseconds timeout) {
  try {
    return connection_->call_all(calls, timeout);
  } catch (const BidiError& e) {
    raise_bidi(e);
  }
}

// True for the window in use and for the recorded ones. to_w3c passes this test on so that a
// window object coming from the page can be told from a frame.
bool Driver::is_top_level(const std::string& context) const {
  std::lock_guard lock(prompts_mutex_);
  return context == top_ || tops_.count(context) > 0;
}

Json Driver::to_w3c(const Json& remote) const {
  return to_w3c_value(remote, [this](const std::string& c) { return is_top_level(c); });
}

// Builds the parameters for script.callFunction. awaitPromise makes the answer wait for a promise
// the function returns, which answer_prompt relies on for its timer. With "none" as ownership the
// browser keeps no handles for results, so nothing has to be released, and a DOM depth of 0 keeps
// an element's children out of the answer.
Json Driver::function_call(const std::string& declaration, Json arguments, const std::string& context) const {
  return Json{{"functionDeclaration", declaration},
              {"awaitPromise", true},
              {"target", {{"context", context.empty() ? current_ : context}}},
              {"arguments", std::move(arguments)},
              {"resultOwnership", "none"},
              {"serializationOptions", {{"maxDomDepth", 0}, {"includeShadowTree", "none"}}},
              {"userActivation", true}};
}

// An exception in the page arrives as a successful answer of type "exception", not as a BidiError,
// so it is sorted out here. page_failure gets the first look at the text, because the driver's own
// page scripts report W3C errors that way; what it does not recognise is a "javascript error".
Json Driver::function_result(const Json& answer) const {
  if (answer.value("type", std::string()) == "exception") {
    const Json& details = member(answer, "exceptionDetails");
    const std::string text = details.value("text", std::string("the script threw an exception"));
    if (auto failure = scripts::page_failure(text)) raise_error(failure->code, failure->message);
    raise_error("javascript error", text);
  }
  return answer.contains("result") ? answer["result"] : Json{{"type", "undefined"}};
}

// This is called from give-up checks, which run with the connection's lock held, so prompts_mutex_
// is taken second there. Code holding prompts_mutex_ must therefore not call the connection, or
// the two threads could block each other for good.
std::uint64_t Driver::documents_of(const std::string& context) const {
  std::lock_guard lock(prompts_mutex_);
  const auto it = documents_.find(context);
  return it == documents_.end() ? 0 : it->second;
}

// Runs a function in the page and stops waiting if a prompt opens or the document is replaced. An
// empty result means a prompt holds the page, DocumentUnloaded means the document went away, and
// anything else is the function's raw BiDi result. An empty `context` stands for the current
// frame.
std::optional<Json> Driver::call_function(const std::string& declaration, Json arguments,
                                          std::chrono::milliseconds timeout, const std::string& context) {
  const std::string target = context.empty() ? current_ : context;
  // Read before the command goes out; read afterwards, a document change in between would go
  // unnoticed and the wait would run to its time-out.
  const auto documents = documents_of(target);
  Json answer;
  try {
    answer = connection_->call("script.callFunction", function_call(declaration, std::move(arguments), target), timeout,
                               [&] { return prompt_opened() || documents_of(target) != documents; });
  } catch (const BidiError& e) {
    raise_bidi(e);
  }
  // Null is what `call` gives when the give-up check ended the wait. The prompt is tested first,
  // so if both things happened the caller hears of the prompt.
  if (answer.is_null()) {
    if (prompt_opened()) return std::nullopt;  // a prompt holds the page
    throw DocumentUnloaded("the page navigated away while the script ran");
  }
  return function_result(answer);
}

// Tries a second time when the document is replaced under the script, because the new document can
// usually answer the same question. The function may thus run twice and has to bear that. A second
// DocumentUnloaded goes to the caller.
std::optional<Json> Driver::page_try(const std::string& declaration, Json arguments, const std::string& context) {
  std::optional<Json> result;
  try {
    // The arguments are copied here and moved only in the second try, which would otherwise send
    // empty ones.
    result = call_function(declaration, arguments, kCommandTimeout, context);
  } catch (const DocumentUnloaded&) {
    result = call_function(declaration, std::move(arguments), kCommandTimeout, context);
  }
  if (!result) return std::nullopt;
  return to_w3c(*result);
}

// A prompt that opened during the call gives null, the same as a function that returned null.
// Callers that must tell the two apart use page_try or page_read.
Json Driver::page_call(const std::string& declaration, Json arguments, const std::string& context) {
  return page_try(declaration, std::move(arguments), context).value_or(Json(nullptr));
}

// Reads a value that the caller cannot do without. If a prompt gets in the way it is handled by
// the session's rule: either that throws, or the prompt is answered and the read is tried once
// more. After two blocked tries it gives up, so a page that keeps opening prompts cannot hold the
// command forever.
Json Driver::page_read(const std::string& declaration, const Json& arguments, const std::string& context) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto value = page_try(declaration, arguments, context)) return *value;
    // The page's script went on to open a prompt before it let the read
    // run (say, the answer to the last prompt opens the next one): the
    // read meets it as a prompt open before the command.
    handle_open_prompt();
  }
  throw UnexpectedAlertPresentException("the page opens a prompt each time it is read");
}

// ---- the session --------------------------------------------------------------

Json Driver::new_session(const Json& body) {
  if (session_open()) throw SessionNotCreatedException("this browser already runs a session");
  const Json& caps = member(body, "capabilities");
  // alwaysMatch is the base, and the first firstMatch entry adds the keys it lacks. With
  // alwaysMatch {"pageLoadStrategy": "eager"} and a first entry {"pageLoadStrategy": "none",
  // "timeouts": {...}}, the strategy stays "eager" and the time-outs are added.
  Json wanted = member(caps, "alwaysMatch").is_object() ? member(caps, "alwaysMatch") : Json::object();
  if (const Json& first = member(caps, "firstMatch"); first.is_array() && !first.empty() && first[0].is_object())
    for (const auto& [k, v] : first[0].items())
      if (!wanted.contains(k)) wanted[k] = v;
  if (const Json& name = member(wanted, "browserName"); name.is_string() && name != "firefox")
    throw SessionNotCreatedException("this browser is Firefox, not " + name.get<std::string>());
  if (const Json& strategy = member(wanted, "pageLoadStrategy"); strategy.is_string()) {
    if (strategy != "normal" && strategy != "eager" && strategy != "none")
      throw InvalidArgumentException("unknown page load strategy \"" + strategy.get<std::string>() + "\"");
    page_load_strategy_ = strategy.get<std::string>();
  }
  // The behavior may be one word for every kind of prompt or an object by kind, of which the
  // "default" entry is used. If neither is given, prompt_behavior_ keeps its earlier value, and
  // the check below covers that too.
  if (const Json& behavior = member(wanted, "unhandledPromptBehavior"); behavior.is_string()) {
    prompt_behavior_ = behavior.get<std::string>();
  } else if (behavior.is_object() && member(behavior, "default").is_string()) {
    prompt_behavior_ = member(behavior, "default").get<std::string>();
  }
  static const char* const kBehaviors[] = {"dismiss", "accept", "dismiss and notify", "accept and notify", "ignore"};
  if (std::none_of(std::begin(kBehaviors), std::end(kBehaviors), [&](const char* b) { return prompt_behavior_ == b; }))
    throw InvalidArgumentException("unknown unhandled prompt behavior \"" + prompt_behavior_ + "\"");
  if (const Json& timeouts = member(wanted, "timeouts"); timeouts.is_object()) set_timeouts(Args{timeouts, {}});
  const bool insecure = member(wanted, "acceptInsecureCerts").is_boolean() && member(wanted, "acceptInsecureCerts").get<bool>();

  // Prompts are left open for this side to handle, as the W3C rules say.
  const Json bidi_caps{{"alwaysMatch", {{"acceptInsecureCerts", insecure}, {"unhandledPromptBehavior", {{"default", "ignore"}}}}}};
  Json started;
  try {
    started = connection_->call("session.new", {{"capabilities", bidi_caps}}, kCommandTimeout);
  } catch (const BidiError& e) {
    throw SessionNotCreatedException(std::string("the browser refused a session: ") + e.what());
  }
  const std::vector<std::string> events(std::begin(kEvents), std::end(kEvents));
  // Subscribing comes ahead of reading the tree in the batch, so a window opened in between shows
  // up in one or the other. maxDepth 0 lists the windows without their frames. bidi_all keeps the
  // order, hence answers[1] for the tree.
  const auto answers = bidi_all({{"session.subscribe", {{"events", events}}}, {"browsingContext.getTree", {{"maxDepth", 0}}}});
  const Json& contexts = member(answers[1], "contexts");
  if (!contexts.is_array() || contexts.empty()) throw SessionNotCreatedException("the browser has no window");
  {
    std::lock_guard lock(prompts_mutex_);
    for (const auto& c : contexts) tops_.insert(c.value("context", std::string()));
  }
  top_ = current_ = contexts[0].value("context", std::string());
  const Json& bidi_caps_answer = member(started, "capabilities");
  session_id_ = started.value("sessionId", std::string());
  if (session_id_.empty()) throw SessionNotCreatedException("the browser answered session.new without a session id");
  Json w3c_caps{{"browserName", bidi_caps_answer.value("browserName", std::string("firefox"))},
                {"browserVersion", bidi_caps_answer.value("browserVersion", std::string())},
                {"platformName", bidi_caps_answer.value("platformName", std::string())},
                {"acceptInsecureCerts", insecure},
                {"pageLoadStrategy", page_load_strategy_},
                {"setWindowRect", true},
                {"strictFileInteractability", false},
                {"unhandledPromptBehavior", prompt_behavior_},
                {"timeouts", get_timeouts(Args{body, {}})},
                {"proxy", Json::object()}};
  if (const Json& agent = member(bidi_caps_answer, "userAgent"); agent.is_string()) w3c_caps["userAgent"] = agent;
  return Json{{"sessionId", session_id_}, {"capabilities", std::move(w3c_caps)}};
}

// The id is cleared before the browser is asked, so this side counts the session as over even when
// the call fails or takes its full 10 seconds.
void Driver::delete_session() {
  session_id_.clear();
  try {
    connection_->call("session.end", Json::object(), 10s);
  } catch (const WebDriverException&) {
    // A browser that is gone or refuses has ended the session all the same.
  }
}

Json Driver::get_timeouts(const Args&) {
  return Json{{"implicit", implicit_wait_.count()},
              {"pageLoad", page_load_timeout_.count()},
              {"script", script_timeout_ ? Json(script_timeout_->count()) : Json(nullptr)}};
}

Json Driver::set_timeouts(const Args& a) {
  if (!a.body.is_object()) throw InvalidArgumentException("the time-outs must be a JSON object");
  // Every value is checked before any is set.
  std::optional<std::chrono::milliseconds> implicit, page_load;
  // Two layers keep two cases apart: the outer one is empty when "script" was not sent, the inner
  // one is empty when it was sent as null, which means no limit. {"script": null} therefore clears
  // script_timeout_, while {} leaves it alone.
  std::optional<std::optional<std::chrono::milliseconds>> script;
  for (const auto& [key, value] : a.body.items()) {
    // Keys other than these three are passed over without an error.
    if (key == "implicit") implicit = timeout_value(value, "implicit");
    else if (key == "pageLoad") page_load = timeout_value(value, "pageLoad");
    else if (key == "script") script = value.is_null() ? std::nullopt : std::optional(timeout_value(value, "script"));
  }
  if (implicit) implicit_wait_ = *implicit;
  if (page_load) page_load_timeout_ = *page_load;
  if (script) script_timeout_ = *script;
  return nullptr;
}

// ---- prompts -------------------------------------------------------------------

std::optional<Driver::Prompt> Driver::open_prompt() const {
  std::lock_guard lock(prompts_mutex_);
  for (const std::string& c : {top_, current_})
    if (const auto it = prompts_.find(c); it != prompts_.end()) return it->second;
  return std::nullopt;
}

// Answers a prompt and returns once the page has settled. A BidiError from the answer itself is
// left to the callers, which treat it differently: the alert commands report it, while
// handle_open_prompt takes it to mean that the prompt is gone.
void Driver::answer_prompt(const Prompt& prompt, bool accept, const std::optional<std::string>& text) {
  // Noted before the answer is sent, because userPromptClosed can arrive ahead of the command's
  // own reply. Waiting from this number on finds it in the log all the same.
  const auto seq = connection_->last_event();
  Json params{{"context", prompt.context}, {"accept", accept}};
  if (text) params["userText"] = *text;
  connection_->call("browsingContext.handleUserPrompt", params, kCommandTimeout);
  // The record goes with the browser's userPromptClosed, not here: an answer
  // whose script opens the next prompt at once has that prompt's
  // userPromptOpened right behind, and it must not be wiped out.
  const auto closed = connection_->wait_event(
      seq,
      [&](const Event& e) {
        return e.method == "browsingContext.userPromptClosed" && e.params.value("context", std::string()) == prompt.context;
      },
      5s);
  // Without the event in 5 seconds the record is dropped by hand, or later commands would go on
  // seeing a prompt that has been answered.
  if (!closed) {
    std::lock_guard lock(prompts_mutex_);
    prompts_.erase(prompt.context);
  }
  // The answer resumes the page's script, which may open the next prompt at
  // once, yet a command sent now may run before it does. A page's timers
  // wait while a prompt is open, so this one fires only once that script's
  // turn is over: when it answers, or a prompt opens first, the next command
  // sees the page as the answer left it.
  try {
    call_function("() => new Promise((r) => setTimeout(r, 0))", Json::array(), 10s, prompt.context);
  } catch (const WebDriverException&) {
    // Navigated away, closed or too busy to tell: the answer stands.
  }
}

// Applies the session's prompt behavior before a command runs. "accept" and "dismiss" answer the
// prompt and let the command go on; the two "and notify" forms answer it and then throw; "ignore"
// leaves it open and throws. With "dismiss and notify", for example, `accept` is false, the prompt
// is closed, and the command fails with the prompt's message.
void Driver::handle_open_prompt() {
  const auto prompt = open_prompt();
  if (!prompt) return;
  const bool accept = prompt_behavior_ == "accept" || prompt_behavior_ == "accept and notify";
  if (prompt_behavior_ != "ignore") {
    try {
      answer_prompt(*prompt, accept, std::nullopt);
    } catch (const BidiError&) {
      // Closed meanwhile: nothing left to handle.
      std::lock_guard lock(prompts_mutex_);
      prompts_.erase(prompt->context);
    }
  }
  // Text stored for this prompt must not reach the next one.
  prompt_text_.reset();
  if (prompt_behavior_ == "accept" || prompt_behavior_ == "dismiss") return;
  throw UnexpectedPrompt("unexpected " + prompt->type + " open: " + prompt->message, prompt->message);
}

Json Driver::alert_text(const Args&) {
  const auto prompt = open_prompt();
  if (!prompt) throw NoAlertPresentException("no alert, confirm or prompt is open");
  return prompt->message;
}

// The text is only stored here and goes to the browser with accept_alert, because BiDi takes it
// together with the answer. Sending text twice keeps the later one, and dismissing drops it.
Json Driver::send_alert_text(const Args& a) {
  const std::string text = string_member(a.body, "text");
  const auto prompt = open_prompt();
  if (!prompt) throw NoAlertPresentException("no alert, confirm or prompt is open");
  if (prompt->type != "prompt")
    throw ElementNotInteractableException("the open " + prompt->type + " takes no text; only a prompt does");
  prompt_text_ = text;
  return nullptr;
}

Json Driver::accept_alert(const Args&) {
  const auto prompt = open_prompt();
  if (!prompt) throw NoAlertPresentException("no alert, confirm or prompt is open");
  // Stays empty when no text was sent, and then userText is left out of the answer altogether,
  // which is not the same as sending an empty string.
  std::optional<std::string> text;
  if (prompt->type == "prompt") text = prompt_text_;
  prompt_text_.reset();
  try {
    answer_prompt(*prompt, true, text);
  } catch (const BidiError& e) {
    raise_bidi(e);
  }
  return nullptr;
}

Json Driver::dismiss_alert(const Args&) {
  const auto prompt = open_prompt();
  if (!prompt) throw NoAlertPresentException("no alert, confirm or prompt is open");
  prompt_text_.reset();
  try {
    answer_prompt(*prompt, false, std::nullopt);
  } catch (const BidiError& e) {
    raise_bidi(e);
  }
  return nullptr;
}

// ---- navigation ------------------------------------------------------------------

namespace {
// Translates the W3C page load strategy into the document state BiDi should wait for: "eager" ends
// at "interactive", and anything but "none" and "eager" waits for "complete".
const char* wait_for(const std::string& strategy) {
  return strategy == "none" ? "none" : strategy == "eager" ? "interactive" : "complete";
}
}  // namespace

// Loads an address in the window and leaves any chosen frame, whose document will be gone. A
// prompt opened by the loading page ends the wait and counts as success; the next command that
// handles prompts meets it.
Json Driver::navigate(const Args& a) {
  const std::string url = string_member(a.body, "url");
  current_ = top_;
  const Json params{{"context", top_}, {"url", url}, {"wait", wait_for(page_load_strategy_)}};
  Json answer;
  try {
    answer = connection_->call("browsingContext.navigate", params, page_load_timeout_, [this] { return prompt_opened(); });
  } catch (const BidiError& e) {
    const std::string message = e.what();
    // The browser reports a load that was cancelled, for instance by a newer one, under this name.
    // That is no failure of the command.
    if (e.code() == "unknown error" && message.find("NS_BINDING_ABORTED") != std::string::npos) return nullptr;
    if (url.rfind("data:", 0) == 0 && message.find("not allowed in this context") != std::string::npos) {
      // A file: page may not open a data: address in its window; a blank
      // page may, and a user who typed the address would get there too.
      bidi("browsingContext.navigate", {{"context", top_}, {"url", "about:blank"}, {"wait", "complete"}});
      try {
        connection_->call("browsingContext.navigate", params, page_load_timeout_, [this] { return prompt_opened(); });
      } catch (const BidiError& again) {
        raise_bidi(again);
      }
      // History steps pass over the blank page as if it were not there.
      detoured_.insert(url);
      return nullptr;
    }
    raise_bidi(e);
  } catch (const TimeoutException&) {
    throw TimeoutException("the page at " + url + " did not load within " + std::to_string(page_load_timeout_.count()) +
                           " ms");
  }
  return nullptr;
}

// Besides reading the address this checks that the window still exists: a closed one makes getTree
// fail with "no such frame", which raise_bidi reports as "no such window". Several commands call
// it for that alone.
std::string Driver::top_url() {
  const Json tree = bidi("browsingContext.getTree", {{"root", top_}, {"maxDepth", 0}});
  const Json& contexts = member(tree, "contexts");
  if (!contexts.is_array() || contexts.empty()) throw NoSuchWindowException("the window is closed");
  return contexts[0].value("url", std::string());
}

Json Driver::current_url(const Args&) { return top_url(); }

// Waits for a navigation that an action may have started. `seq` must be the number of the last
// event before the action, or a quick navigation would be missed. If none has started, and `probe`
// asks for it, the page gets one turn of its event loop before the log is read again; if there is
// still none, nothing is waited for.
void Driver::await_navigation(std::uint64_t seq, bool probe) {
  if (page_load_strategy_ == "none") return;
  const auto here = [this](const Event& e) {
    const std::string context = e.params.value("context", std::string());
    return context == top_ || context == current_;
  };
  const auto started = [&](const Event& e) { return e.method == "browsingContext.navigationStarted" && here(e); };
  auto navigations = connection_->events_since(seq, started);
  if (navigations.empty() && probe) {
    // A click's navigation starts a task later than its events: one turn of
    // the page's event loop shows it.
    try {
      connection_->call("script.evaluate",
                        {{"expression", "new Promise((r) => setTimeout(r, 0))"},
                         {"target", {{"context", current_}}},
                         {"awaitPromise", true}},
                        kCommandTimeout, [this] { return prompt_opened(); });
    } catch (const BidiError&) {
      // The document went away under the probe: a navigation it is.
    } catch (const TimeoutException&) {
    }
    navigations = connection_->events_since(seq, started);
  }
  const std::string done = page_load_strategy_ == "eager" ? "browsingContext.domContentLoaded" : "browsingContext.load";
  // One deadline covers the whole chain. With a limit of 10 s, a navigation replaced after 4 s
  // leaves 6 s for its successor.
  const auto deadline = std::chrono::steady_clock::now() + page_load_timeout_;
  while (!navigations.empty()) {
    // This refers into `navigations`, which is replaced at the end of the loop body. What the wait
    // needs is copied out first, so nothing reads `last` after that.
    const Event& last = navigations.back();
    const std::string navigation = last.params.value("navigation", Json()).is_string()
                                       ? last.params["navigation"].get<std::string>()
                                       : std::string();
    const std::string context = last.params.value("context", std::string());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto end = connection_->wait_event(
        last.seq,
        [&](const Event& e) {
          if (e.method == "browsingContext.userPromptOpened") return true;
          if (e.params.value("context", std::string()) != context) return false;
          if (e.method == "browsingContext.navigationStarted") return true;  // replaced by a newer one
          // A navigation without an id cannot be matched, so any ending event of the same context
          // is accepted for it.
          const bool same = navigation.empty() || e.params.value("navigation", Json()) == navigation;
          return same && (e.method == done || e.method == "browsingContext.navigationFailed" ||
                          e.method == "browsingContext.fragmentNavigated" ||
                          e.method == "browsingContext.navigationAborted");
        },
        std::max(left, std::chrono::milliseconds(0)));
    if (!end) throw TimeoutException("the page did not load within " + std::to_string(page_load_timeout_.count()) + " ms");
    // The awaited load ended, failed, moved within the page or met a prompt, and each of these
    // ends the wait. Only a newer navigation in the same context goes round again, with that one
    // to follow.
    if (end->method != "browsingContext.navigationStarted") return;
    navigations = {*end};
  }
}

// Asks the document itself whether it is ready instead of waiting for a load event. The promise
// resolves at once if the state is already reached, and otherwise when a readystatechange or load
// event finds it reached.
void Driver::await_load() {
  if (page_load_strategy_ == "none") return;
  const std::string ready = page_load_strategy_ == "eager" ? "document.readyState !== 'loading'"
                                                            : "document.readyState === 'complete'";
  const std::string expression = "new Promise((r) => { const ok = () => " + ready +
                                 "; if (ok()) return r(); const f = () => { if (ok()) r(); };"
                                 " document.addEventListener('readystatechange', f); addEventListener('load', f); })";
  try {
    connection_->call("script.evaluate", {{"expression", expression}, {"target", {{"context", top_}}}, {"awaitPromise", true}},
                      page_load_timeout_, [this] { return prompt_opened(); });
  } catch (const BidiError& e) {
    // These two codes can come from a document that went away under the wait, so they do not fail
    // the command.
    if (e.code() != "unknown error" && e.code() != "no such frame") raise_bidi(e);
  } catch (const TimeoutException&) {
    throw TimeoutException("the page did not load within " + std::to_string(page_load_timeout_.count()) + " ms");
  }
}

// Moves through the history by `delta` and hides the blank pages that navigate put in. For the
// history file page, about:blank, data page: back from the data page goes by -2 to the file page,
// and forward from there lands on about:blank and takes one more step.
Json Driver::traverse(int delta) {
  current_ = top_;
  // Back from a data: page reached through a blank one goes past the blank
  // one; forward onto that blank page goes on to the data: page.
  if (delta < 0 && !detoured_.empty() && detoured_.count(top_url())) delta -= 1;
  try {
    // Answered once the other document is the window's; a page restored
    // from the history cache fires no load event of its own.
    connection_->call("browsingContext.traverseHistory", {{"context", top_}, {"delta", delta}}, page_load_timeout_);
  } catch (const BidiError& e) {
    if (e.code() == "no such history entry") return nullptr;  // nothing to go back or forward to
    raise_bidi(e);
  }
  await_load();
  // The recursion ends when the page is not blank, or when the browser has no further entry, in
  // which case the window stays on the last page reached.
  if (delta > 0 && !detoured_.empty() && top_url() == "about:blank") return traverse(1);
  return nullptr;
}

Json Driver::back(const Args&) { return traverse(-1); }
Json Driver::forward(const Args&) { return traverse(1); }

Json Driver::refresh(const Args&) {
  current_ = top_;
  try {
    connection_->call("browsingContext.reload", {{"context", top_}, {"wait", wait_for(page_load_strategy_)}},
                      page_load_timeout_, [this] { return prompt_opened(); });
  } catch (const BidiError& e) {
    raise_bidi(e);
  } catch (const TimeoutException&) {
    throw TimeoutException("the page did not reload within " + std::to_string(page_load_timeout_.count()) + " ms");
  }
  return nullptr;
}

// Read from the window and not from current_, because the title belongs to the top-level page even
// while a frame is chosen.
Json Driver::title(const Args&) { return page_read("() => document.title", Json::array(), top_); }

Json Driver::page_source(const Args&) {
  return page_read("() => new XMLSerializer().serializeToString(document)", Json::array());
}

// ---- windows and frames ------------------------------------------------------------

Json Driver::window_handle(const Args&) {
  top_url();  // no such window when it is closed
  return top_;
}

Json Driver::window_handles(const Args&) {
  const Json tree = bidi("browsingContext.getTree", {{"maxDepth", 0}});
  Json handles = Json::array();
  for (const auto& c : member(tree, "contexts")) handles.push_back(c.value("context", std::string()));
  return handles;
}

// Gives the handles that are left. top_ still names the closed window, so commands that use it
// fail with "no such window" until the client switches to another.
Json Driver::close_window(const Args& a) {
  bidi("browsingContext.close", {{"context", top_}, {"promptUnload", false}});
  return window_handles(a);
}

// The handle is checked against the browser's present list before top_ changes, so a wrong one
// leaves the session where it was. Switching also leaves any frame, as current_ becomes the window
// itself.
Json Driver::switch_to_window(const Args& a) {
  const std::string handle = string_member(a.body, "handle");
  const Json handles = window_handles(a);
  if (std::find(handles.begin(), handles.end(), Json(handle)) == handles.end())
    throw NoSuchWindowException("no window with the handle \"" + handle + "\"");
  top_ = current_ = handle;
  try {
    bidi("browsingContext.activate", {{"context", handle}});
  } catch (const WebDriverException&) {
    // A window that cannot be brought to the front is still the one commands go to.
  }
  return nullptr;
}

// Opens the window in the background and does not switch to it. Any type other than "window", a
// missing one included, gives a tab.
Json Driver::new_window(const Args& a) {
  const Json& type = member(a.body, "type");
  const std::string kind = type.is_string() && type == "window" ? "window" : "tab";
  const Json created = bidi("browsingContext.create", {{"type", kind}, {"background", true}});
  const std::string handle = created.value("context", std::string());
  {
    // Recorded at once, so that is_top_level knows the handle without depending on the
    // contextCreated event.
    std::lock_guard lock(prompts_mutex_);
    tops_.insert(handle);
  }
  return Json{{"handle", handle}, {"type", kind}};
}

// Picks the frame later commands act in: null for the window, a number for an index among the
// current document's frames, or an element for the frame it holds. current_ changes only after the
// target is found, so a failed switch keeps the old frame.
Json Driver::switch_to_frame(const Args& a) {
  if (!a.body.is_object() || !a.body.contains("id")) throw InvalidArgumentException("switching frames needs an \"id\"");
  const Json& id = a.body["id"];
  if (id.is_null()) {
    top_url();
    current_ = top_;
    return nullptr;
  }
  Json window;
  if (id.is_number_integer() || id.is_number_unsigned()) {
    const auto n = id.get<long long>();
    if (n < 0 || n > 65535) throw InvalidArgumentException("a frame index is between 0 and 65535");
    // An index past the last frame reads as undefined in the page, and `|| null` turns that into a
    // null that can be tested below.
    window = page_read("(n) => window.frames[n] || null", Json::array({{{"type", "number"}, {"value", n}}}));
    if (window.is_null()) throw NoSuchFrameException("there is no frame number " + std::to_string(n));
  } else if (id.is_object() && id.contains(std::string(kElementKey)) && id[std::string(kElementKey)].is_string()) {
    window = page_read(scripts::frame_window(), Json::array({node_argument(id[std::string(kElementKey)].get<std::string>())}));
  } else {
    throw InvalidArgumentException("a frame is named by null, a number or an element");
  }
  // The page's window object comes back as a W3C reference whose string is a browsing context id,
  // under the frame or the window key, and either is accepted. For an element without a document
  // the value is null, find gives end(), and the error below follows.
  for (const std::string_view key : {kFrameKey, kWindowKey}) {
    if (const auto it = window.find(key); it != window.end() && it->is_string()) {
      current_ = it->get<std::string>();
      return nullptr;
    }
  }
  throw NoSuchFrameException("the frame holds no document");
}

Json Driver::switch_to_parent_frame(const Args&) {
  // The window is its own parent, so nothing changes; top_url is there to throw if it has been
  // closed.
  if (current_ == top_) {
    top_url();
    return nullptr;
  }
  const Json tree = bidi("browsingContext.getTree", {{"root", current_}, {"maxDepth", 0}});
  const Json& contexts = member(tree, "contexts");
  if (!contexts.is_array() || contexts.empty()) throw NoSuchWindowException("the frame is closed");
  const Json& parent = member(contexts[0], "parent");
  // The answer names the parent by context id. If it has none, the window takes its place.
  current_ = parent.is_string() ? parent.get<std::string>() : top_;
  return nullptr;
}

// BiDi keeps size and position on the client window, which has an id of its own, so a browsing
// context has to be translated first. The rect commands use this id either to find the window's
// entry or to change its state.
std::string Driver::client_window() {
  const Json tree = bidi("browsingContext.getTree", {{"root", top_}, {"maxDepth", 0}});
  const Json& contexts = member(tree, "contexts");
  if (!contexts.is_array() || contexts.empty()) throw NoSuchWindowException("the window is closed");
  return contexts[0].value("clientWindow", std::string());
}

namespace {
Json rect_of(const Json& window) {
  return Json{{"x", window.value("x", 0)}, {"y", window.value("y", 0)}, {"width", window.value("width", 0)},
              {"height", window.value("height", 0)}};
}
}  // namespace

Json Driver::window_rect(const Args&) {
  const std::string id = client_window();
  const Json windows = bidi("browser.getClientWindows", Json::object());
  for (const auto& w : member(windows, "clientWindows"))
    if (w.value("clientWindow", std::string()) == id) return rect_of(w);
  throw NoSuchWindowException("the window is closed");
}

Json Driver::set_window_rect(const Args& a) {
  // Gives nothing for a missing or null member, so that side of the rectangle is not sent and
  // stays the browser's choice. Fractions are allowed and cut off: a width of 800.6 becomes 800.
  const auto number = [&](const char* name, double low, double high) -> std::optional<long long> {
    const Json& v = member(a.body, name);
    if (v.is_null()) return std::nullopt;
    if (!v.is_number() || v.get<double>() < low || v.get<double>() > high)
      throw InvalidArgumentException(std::string("\"") + name + "\" is out of range");
    return v.get<long long>();
  };
  constexpr double kMax = 2147483647.0;
  // All four values are checked before the browser is asked for anything, so a bad height does not
  // leave a window that was already moved. The bounds are those of a 32-bit integer, and width and
  // height start at 0.
  const auto x = number("x", -kMax - 1, kMax), y = number("y", -kMax - 1, kMax);
  const auto width = number("width", 0, kMax), height = number("height", 0, kMax);
  // The state goes along because position and size apply to a normal window; one that was
  // maximized or minimized is restored by the same call.
  Json params{{"clientWindow", client_window()}, {"state", "normal"}};
  if (width) params["width"] = *width;
  if (height) params["height"] = *height;
  if (x) params["x"] = *x;
  if (y) params["y"] = *y;
  return rect_of(bidi("browser.setClientWindowState", params));
}

Json Driver::maximize_window(const Args&) {
  return rect_of(bidi("browser.setClientWindowState", {{"clientWindow", client_window()}, {"state", "maximized"}}));
}

Json Driver::minimize_window(const Args&) {
  return rect_of(bidi("browser.setClientWindowState", {{"clientWindow", client_window()}, {"state", "minimized"}}));
}

Json Driver::fullscreen_window(const Args&) {
  return rect_of(bidi("browser.setClientWindowState", {{"clientWindow", client_window()}, {"state", "fullscreen"}}));
}

// ---- pictures ------------------------------------------------------------------------

Json Driver::screenshot(const Args&) {
  const Json shot = bidi("browsingContext.captureScreenshot", {{"context", top_}, {"origin", "viewport"}});
  return shot.value("data", std::string());
}

// The element is scrolled into view first, since the picture is cut from the viewport and would
// miss a part lying outside it. The capture uses current_, where the element lives, while a plain
// screenshot takes the whole window.
Json Driver::element_screenshot(const Args& a) {
  const Json element = node_argument(a.params.at(0));
  page_read(scripts::scroll_into_view(), Json::array({element}));
  const Json shot = bidi("browsingContext.captureScreenshot",
                         {{"context", current_}, {"origin", "viewport"}, {"clip", {{"type", "element"}, {"element", element}}}});
  return shot.value("data", std::string());
}

Json Driver::print_page(const Args& a) {
  // The client's print options are passed on as they came. The context is set last, so a "context"
  // in the body cannot point at another window.
  Json params = a.body.is_object() ? a.body : Json::object();
  params["context"] = top_;
  return bidi("browsingContext.print", params).value("data", std::string());
}

// ---- cookies -----------------------------------------------------------------------

Json Driver::cookies_of_page() {
  const UrlParts page = url_parts(top_url());
  const Json answer = bidi("storage.getCookies", {{"partition", {{"type", "context"}, {"context", top_}}}});
  Json out = Json::array();
  for (const auto& c : member(answer, "cookies")) {
    if (!domain_matches(page.host, c.value("domain", std::string()))) continue;
    if (!path_matches(page.path, c.value("path", std::string("/")))) continue;
    // Secure cookies are kept on plain http for the local machine, which browsers treat like
    // https.
    if (c.value("secure", false) && page.scheme != "https" && page.host != "localhost" && page.host != "127.0.0.1")
      continue;
    out.push_back(w3c_cookie(c));
  }
  return out;
}

Json Driver::all_cookies(const Args&) { return cookies_of_page(); }

Json Driver::named_cookie(const Args& a) {
  for (const auto& c : cookies_of_page())
    if (c["name"] == a.params.at(0)) return c;
  throw NoSuchCookieException("no cookie named \"" + a.params.at(0) + "\"");
}

// Checks the W3C cookie member by member and builds the BiDi one, leaving out optional members
// that were not sent so the browser applies its defaults. Nothing is sent until the whole cookie
// has passed.
Json Driver::add_cookie(const Args& a) {
  const Json& cookie = member(a.body, "cookie");
  if (!cookie.is_object()) throw InvalidArgumentException("\"cookie\" must be an object");
  const std::string name = string_member(cookie, "name");
  const std::string value = string_member(cookie, "value");
  const UrlParts page = url_parts(top_url());
  if (page.scheme != "http" && page.scheme != "https")
    throw InvalidCookieDomainException("a page at a " + page.scheme + ": address takes no cookies");
  std::string domain = page.host;
  // The domain may be the page's host or one above it: on "shop.example.com" both that name and
  // "example.com" pass, while "other.example.com" is refused. Without a domain the host itself is
  // used.
  if (const Json& d = member(cookie, "domain"); !d.is_null()) {
    if (!d.is_string()) throw InvalidArgumentException("a cookie's \"domain\" must be a string");
    if (!domain_matches(page.host, d.get<std::string>()))
      throw InvalidCookieDomainException("the cookie's domain \"" + d.get<std::string>() + "\" is not the page's (" +
                                         page.host + ")");
    domain = d.get<std::string>();
  }
  Json bidi_cookie{{"name", name}, {"value", {{"type", "string"}, {"value", value}}}, {"domain", domain}};
  const Json& path = member(cookie, "path");
  bidi_cookie["path"] = path.is_string() ? path.get<std::string>() : std::string("/");
  for (const char* flag : {"secure", "httpOnly"}) {
    const Json& v = member(cookie, flag);
    if (!v.is_null() && !v.is_boolean()) throw InvalidArgumentException(std::string("a cookie's \"") + flag + "\" must be true or false");
    if (v.is_boolean()) bidi_cookie[flag] = v;
  }
  if (const Json& expiry = member(cookie, "expiry"); !expiry.is_null()) {
    if (!expiry.is_number_integer() && !expiry.is_number_unsigned())
      throw InvalidArgumentException("a cookie's \"expiry\" must be whole seconds since the epoch");
    bidi_cookie["expiry"] = expiry;
  }
  if (const Json& same_site = member(cookie, "sameSite"); !same_site.is_null()) {
    // Compared in lower case, which is also how BiDi spells it, so "Lax" and "LAX" both go out as
    // "lax". A value that is no string becomes empty and fails the check.
    const std::string s = same_site.is_string() ? lower(same_site.get<std::string>()) : "";
    if (s != "lax" && s != "strict" && s != "none")
      throw InvalidArgumentException("a cookie's \"sameSite\" is \"Lax\", \"Strict\" or \"None\"");
    bidi_cookie["sameSite"] = s;
  }
  try {
    connection_->call("storage.setCookie",
                      {{"cookie", bidi_cookie}, {"partition", {{"type", "context"}, {"context", top_}}}}, kCommandTimeout);
  } catch (const BidiError& e) {
    // Both codes mean here that the browser turned the cookie down, and W3C has one error for
    // that. Other codes take the usual mapping.
    if (e.code() == "unable to set cookie" || e.code() == "invalid argument") throw UnableToSetCookieException(e.what());
    raise_bidi(e);
  }
  return nullptr;
}

namespace {
// Makes one delete command for each cookie of the list, or for those called `name` when it is not
// null. The filter names domain and path as well, so a cookie with the same name that is not in
// the page's list is left alone.
std::vector<Connection::Call> deletions(const Json& cookies, const std::string& context, const std::string* name) {
  std::vector<Connection::Call> calls;
  for (const auto& c : cookies) {
    if (name && c["name"] != *name) continue;
    calls.push_back({"storage.deleteCookies",
                     {{"filter", {{"name", c["name"]}, {"domain", c["domain"]}, {"path", c["path"]}}},
                      {"partition", {{"type", "context"}, {"context", context}}}}});
  }
  return calls;
}
}  // namespace

Json Driver::delete_cookie(const Args& a) {
  const auto calls = deletions(cookies_of_page(), top_, &a.params.at(0));
  // An empty list saves the round trip, and deleting a cookie that does not exist succeeds. With
  // several, all the commands go out in one batch.
  if (!calls.empty()) bidi_all(calls);
  return nullptr;
}

Json Driver::delete_all_cookies(const Args&) {
  const auto calls = deletions(cookies_of_page(), top_, nullptr);
  if (!calls.empty()) bidi_all(calls);
  return nullptr;
}

Json Driver::unsupported(const Args&) {
  throw UnsupportedOperationException("this command is not offered for Firefox sessions");
}

// ---- reads held for the next call ---------------------------------------------------

Connection::Call Driver::title_read() const {
  return {"script.evaluate",
          {{"expression", "document.title"}, {"target", {{"context", top_}}}, {"awaitPromise", false},
           {"resultOwnership", "none"}}};
}

// Stores the outcome of a held read, value or error, in the read itself. exchange gives error
// answers as plain data, so they are turned into exceptions here and caught again at once: the
// error belongs to whoever takes the read, not to the command that happened to send it.
void Driver::settle(HeldRead& read, const Json& answer) {
  // Set before the answer is examined, so a read that failed is not sent a second time.
  read.sent = true;
  try {
    if (answer.value("type", std::string()) == "error") {
      raise_bidi(BidiError(answer.value("error", std::string("unknown error")), answer.value("message", std::string())));
    }
    const Json& result = member(answer, "result");
    if (result.value("type", std::string()) == "exception") raise_error("javascript error", "the title could not be read");
    const Json title = to_w3c(member(result, "result"));
    read.value = title.is_string() ? title.get<std::string>() : std::string();
  } catch (...) {
    read.failure = std::current_exception();
  }
}

// Puts off reading the title until somebody needs it. There is one slot, so an earlier read still
// waiting in it is sent first. The caller and held_ share the read, which lets either side send it
// and the caller pick up the result.
std::shared_ptr<Driver::HeldRead> Driver::hold_title() {
  flush_held_read();
  held_ = std::make_shared<HeldRead>();
  return held_;
}

void Driver::send_read(HeldRead& read) {
  // A time-out or a closed connection throws here, before settle runs, so the read stays unsent
  // and a later take tries again.
  const auto answers = connection_->exchange({title_read()}, kCommandTimeout);
  settle(read, answers.at(0));
}

void Driver::flush_held_read() {
  // The slot is emptied before sending, so it is free even if the send throws.
  auto read = std::move(held_);
  if (read && !read->sent) send_read(*read);
}

// Gives the held title, sending the read now if nothing has sent it yet. A stored failure is
// thrown each time the read is taken.
std::string Driver::take(const std::shared_ptr<HeldRead>& read) {
  if (!read->sent) {
    if (held_ == read) held_.reset();
    send_read(*read);
  }
  if (read->failure) std::rethrow_exception(read->failure);
  return read->value.value_or(std::string());
}

// What was prepared for an element holds for the very next command and for less than 500 ms.
// `commands_` goes up at the start of each command, so something primed during command 7 is good
// in command 8 and stale in command 9.
bool Driver::primed_for(const std::string& element) const {
  return primed_.command + 1 == commands_ && primed_.element == element &&
         std::chrono::steady_clock::now() - primed_.at < std::chrono::milliseconds(500);
}

// ---- routing -----------------------------------------------------------------------

struct Routes {
  struct Row {
    HttpMethod method;
    std::vector<std::string> pattern;  // "*" takes any segment
    Driver::Handler handler;
    bool handles_prompts;  // the W3C "handle any user prompts" step comes first
  };
  // Each row ties an HTTP method and path pattern to a handler. The commands on prompts are marked
  // false, as they would otherwise find their prompt already answered. So are those that only deal
  // with time-outs, handles or switching windows, which work while a prompt is open. The table is
  // built on first use and shared from then on.
  static const std::vector<Row>& rows() {
    using D = Driver;
    constexpr auto GET = HttpMethod::Get, POST = HttpMethod::Post, DEL = HttpMethod::Delete;
    static const std::vector<Row> table = {
        {GET, {"timeouts"}, &D::get_timeouts, false},
        {POST, {"timeouts"}, &D::set_timeouts, false},
        {POST, {"url"}, &D::navigate, true},
        {GET, {"url"}, &D::current_url, true},
        {POST, {"back"}, &D::back, true},
        {POST, {"forward"}, &D::forward, true},
        {POST, {"refresh"}, &D::refresh, true},
        {GET, {"title"}, &D::title, true},
        {GET, {"source"}, &D::page_source, true},
        {GET, {"window"}, &D::window_handle, false},
        {DEL, {"window"}, &D::close_window, true},
        {POST, {"window"}, &D::switch_to_window, false},
        {GET, {"window", "handles"}, &D::window_handles, false},
        {POST, {"window", "new"}, &D::new_window, true},
        {GET, {"window", "rect"}, &D::window_rect, true},
        {POST, {"window", "rect"}, &D::set_window_rect, true},
        {POST, {"window", "maximize"}, &D::maximize_window, true},
        {POST, {"window", "minimize"}, &D::minimize_window, true},
        {POST, {"window", "fullscreen"}, &D::fullscreen_window, true},
        {POST, {"frame"}, &D::switch_to_frame, true},
        {POST, {"frame", "parent"}, &D::switch_to_parent_frame, true},
        {POST, {"element"}, &D::find_element, true},
        {POST, {"elements"}, &D::find_elements, true},
        {GET, {"element", "active"}, &D::active_element, true},
        {POST, {"element", "*", "element"}, &D::find_child_element, true},
        {POST, {"element", "*", "elements"}, &D::find_child_elements, true},
        {GET, {"element", "*", "shadow"}, &D::shadow_root, true},
        {POST, {"shadow", "*", "element"}, &D::find_from_shadow, true},
        {POST, {"shadow", "*", "elements"}, &D::find_all_from_shadow, true},
        {GET, {"element", "*", "selected"}, &D::element_selected, true},
        {GET, {"element", "*", "enabled"}, &D::element_enabled, true},
        {GET, {"element", "*", "displayed"}, &D::element_displayed, true},
        {GET, {"element", "*", "attribute", "*"}, &D::element_attribute, true},
        {GET, {"element", "*", "property", "*"}, &D::element_property, true},
        {GET, {"element", "*", "css", "*"}, &D::element_css, true},
        {GET, {"element", "*", "text"}, &D::element_text, true},
        {GET, {"element", "*", "name"}, &D::element_name, true},
        {GET, {"element", "*", "rect"}, &D::element_rect, true},
        {GET, {"element", "*", "computedrole"}, &D::unsupported, true},
        {GET, {"element", "*", "computedlabel"}, &D::unsupported, true},
        {POST, {"element", "*", "click"}, &D::element_click, true},
        {POST, {"element", "*", "clear"}, &D::element_clear, true},
        {POST, {"element", "*", "value"}, &D::element_send_keys, true},
        {GET, {"element", "*", "screenshot"}, &D::element_screenshot, true},
        {POST, {"execute", "sync"}, &D::execute_sync, true},
        {POST, {"execute", "async"}, &D::execute_async, true},
        {POST, {"actions"}, &D::perform_actions, true},
        {DEL, {"actions"}, &D::release_actions, true},
        {POST, {"alert", "dismiss"}, &D::dismiss_alert, false},
        {POST, {"alert", "accept"}, &D::accept_alert, false},
        {GET, {"alert", "text"}, &D::alert_text, false},
        {POST, {"alert", "text"}, &D::send_alert_text, false},
        {GET, {"screenshot"}, &D::screenshot, true},
        {POST, {"print"}, &D::print_page, true},
        {GET, {"cookie"}, &D::all_cookies, true},
        {POST, {"cookie"}, &D::add_cookie, true},
        {DEL, {"cookie"}, &D::delete_all_cookies, true},
        {GET, {"cookie", "*"}, &D::named_cookie, true},
        {DEL, {"cookie", "*"}, &D::delete_cookie, true},
    };
    return table;
  }
};

// Finds the row for a request and runs its handler. The segments that meet a "*" become the
// handler's parameters in order: {"element", "7", "attribute", "href"} gives {"7", "href"}.
Json Driver::command(HttpMethod method, const std::vector<std::string>& tail, const Json& body) {
  // Counted before anything can fail, unknown commands included, so that primed_for sees any
  // request that came in between.
  ++commands_;
  bool path_known = false;
  for (const auto& row : Routes::rows()) {
    if (row.pattern.size() != tail.size()) continue;
    std::vector<std::string> params;
    bool match = true;
    for (std::size_t i = 0; i < tail.size() && match; ++i) {
      if (row.pattern[i] == "*") params.push_back(tail[i]);
      else match = row.pattern[i] == tail[i];
    }
    if (!match) continue;
    path_known = true;
    // The search goes on because the same path may stand in a later row with another method, as
    // "cookie" does for GET, POST and DELETE.
    if (row.method != method) continue;
    // Comes before the handler so that the command does not start on a blocked page. If it throws,
    // the handler does not run at all.
    if (row.handles_prompts) handle_open_prompt();
    return (this->*row.handler)(Args{body, std::move(params)});
  }
  std::string path;
  for (const auto& s : tail) path += "/" + s;
  // The path decides which error it is: DELETE on "/url" fits a pattern but no method, so the
  // method is at fault, while "/foo" fits no pattern and is an unknown command.
  if (path_known) throw UnknownMethodException("the command " + path + " does not take this HTTP method");
  throw UnknownCommandException("unknown command " + path);
}

}  // namespace korvane::webdriver::bidi
