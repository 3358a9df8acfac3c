// The fast route's connection to the page and how it batches its calls:
// opening the route, following the page's events and the driver's requests,
// the reads that wait for the next call, the look-ahead for the next command,
// and the input with the wait for the page to handle it.
#include "webdriver/devtools/fast_route.hpp"

#include "webdriver/devtools/fast_route_internal.hpp"
#include "webdriver/devtools/page_scripts.hpp"

#include <chrono>
#include <tuple>

namespace korvane::webdriver {
using namespace fast_route_detail;
using namespace page_scripts;

namespace {

// "host:port" of "scheme://host:port/path" (lower case), empty when there is none.
std::string authority_of(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return {};
  std::string authority = url.substr(start + 3, url.find('/', start + 3) - start - 3);
  for (char& c : authority) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return authority;
}

}  // namespace

bool grid_proxy_on_hub(const std::string& proxy_url, const std::string& hub_url) {
  const std::string proxy = authority_of(proxy_url);
  return proxy_url.rfind("ws://", 0) == 0 && !proxy.empty() && proxy == authority_of(hub_url);
}

std::unique_ptr<FastRoute> FastRoute::open(Session& session, std::function<bool()> driver_alive, Reach reach) {
  const std::string endpoint = reach == Reach::GridProxy ? grid_devtools_url(session.capabilities())
                                                         : debugger_address(session.capabilities());
  if (endpoint.empty()) return nullptr;
  // The hub names its proxy; a proxy anywhere but on the hub itself is not
  // one the agent was pointed at, and the page's driver route stays.
  if (reach == Reach::GridProxy && !grid_proxy_on_hub(endpoint, session.transport().base_url())) return nullptr;
  try {
    const Json handle = session.execute(Command::GetWindowHandle);
    if (!handle.is_string()) return nullptr;
    const std::string target = handle.get<std::string>();
    Connector connect = [reach, endpoint, target](DevToolsConnection::EventListener listener) {
      constexpr auto kTimeout = std::chrono::seconds(30);
      return reach == Reach::GridProxy
                 ? std::make_unique<DevToolsConnection>(DevToolsConnection::BrowserEndpoint{endpoint}, target, kTimeout,
                                                        std::move(listener))
                 : std::make_unique<DevToolsConnection>(endpoint, target, kTimeout, std::move(listener));
    };
    return std::unique_ptr<FastRoute>(new FastRoute(session, connect, target, std::move(driver_alive)));
  } catch (const std::exception&) {
    return nullptr;  // the driver's route is always there
  }
}

FastRoute::FastRoute(Session& session, const Connector& connect, const std::string& target,
                     std::function<bool()> driver_alive)
    : session_(session),
      driver_alive_(std::move(driver_alive)),
      target_(target),
      session_path_("/session/" + session.id()) {
  // The session's time-outs as they are now: the route may open long after
  // the session did.
  const Json timeouts = session.execute(Command::GetTimeouts);
  implicit_wait_ms_ = timeouts.is_object() ? timeouts.value("implicit", 0LL) : 0LL;
  if (timeouts.is_object() && timeouts.contains("script")) note_script_timeout(timeouts["script"]);
  devtools_ = connect([this](const std::string& method, const Json& params) { on_event(method, params); });
  devtools_->call("Page.enable");
  const Json tree = devtools_->call("Page.getFrameTree");
  const Json& frame = tree["frameTree"]["frame"];
  if (frame.value("id", std::string()) != target_) throw WebDriverException("DevTools: the page's main frame is not its target");
  {
    std::lock_guard lock(loader_mutex_);
    loader_ = frame.value("loaderId", std::string());
  }
  const Json state = devtools_->call("Runtime.evaluate", {{"expression", "document.readyState"}, {"returnByValue", true}});
  if (state["result"].value("value", std::string()) != "complete") loading_ = true;
  session.transport().set_observer(
      [this](HttpMethod method, const std::string& path, std::string_view body, long status) {
        observe(method, path, body, status);
      });
  // A read held for the route's next call goes out before any driver
  // request, so it is still read before whatever the driver does.
  session.transport().set_before_request([this] {
    ++driver_requests_;
    flush_pending();
  });
}

FastRoute::~FastRoute() {
  session_.transport().set_before_request({});
  session_.transport().set_observer({});
  std::lock_guard lock(pending_mutex_);
  for (auto& read : pending_) read->settle(PendingRead::State::Failed);
  pending_.clear();
}

void FastRoute::on_event(const std::string& method, const Json& params) {
  const auto main_frame = [&] { return params.value("frameId", std::string()) == target_; };
  // Counted, not flagged: answering one dialog may open the next, and the
  // browser may tell of the new one before the old one's closing.
  if (method == "Page.javascriptDialogOpening") {
    ++dialogs_;
  } else if (method == "Page.javascriptDialogClosed") {
    if (dialogs_ > 0) --dialogs_;
  } else if (method == "Page.frameStartedLoading") {
    if (main_frame()) {
      loading_ = true;
      ++navigations_;
    }
  } else if (method == "Page.frameStoppedLoading") {
    if (main_frame()) loading_ = false;
  } else if (method == "Page.frameRequestedNavigation" || method == "Page.frameScheduledNavigation" ||
             method == "Page.frameStartedNavigating") {
    if (main_frame()) ++navigations_;
  } else if (method == "Page.frameNavigated") {
    const Json& frame = params.value("frame", Json::object());
    if (frame.value("id", std::string()) == target_ && !frame.contains("parentId")) {
      std::lock_guard lock(loader_mutex_);
      loader_ = frame.value("loaderId", std::string());
    }
  }
}

void FastRoute::observe(HttpMethod method, const std::string& path, std::string_view body, long status) {
  if (status != 200 || path.rfind(session_path_, 0) != 0) return;
  const std::string_view rest = std::string_view(path).substr(session_path_.size());
  if (method == HttpMethod::Post && rest == "/frame") {
    const Json request = Json::parse(body, nullptr, false);
    in_frame_ = !(request.is_object() && request.contains("id") && request["id"].is_null());
  } else if (method == HttpMethod::Post && (rest == "/url" || rest == "/back" || rest == "/forward" || rest == "/refresh")) {
    in_frame_ = false;  // navigation selects the top-level page again
  } else if (method == HttpMethod::Post && rest == "/window") {
    const Json request = Json::parse(body, nullptr, false);
    other_window_ = !(request.is_object() && request.value("handle", std::string()) == target_);
    in_frame_ = false;
  } else if (method == HttpMethod::Delete && rest == "/window") {
    other_window_ = true;  // whatever was closed, the selected window is gone
  } else if (method == HttpMethod::Post && rest == "/timeouts") {
    const Json request = Json::parse(body, nullptr, false);
    if (request.is_object() && request.contains("implicit") && request["implicit"].is_number()) {
      implicit_wait_ms_ = request["implicit"].get<long long>();
    }
    if (request.is_object() && request.contains("script")) note_script_timeout(request["script"]);
  }
  // A frame switch the route cannot follow (parent of a frame) keeps it off
  // until a switch to the top or a navigation.
}

void FastRoute::note_script_timeout(const Json& value) {
  if (value.is_null()) script_timeout_ms_ = -1;
  if (value.is_number()) script_timeout_ms_ = value.get<long long>();
}

bool FastRoute::usable() const {
  return devtools_->open() && dialogs_ == 0 && !loading_ && !in_frame_ && !other_window_ &&
         (!driver_alive_ || driver_alive_());
}

void FastRoute::catch_up() { devtools_->call("Runtime.evaluate", {{"expression", "0"}, {"returnByValue", true}}); }

Json FastRoute::ask(std::string_view method, const Json& params) {
  return std::move(ask_all({{std::string(method), params}}).front());
}

std::vector<Json> FastRoute::ask_all(const std::vector<DevToolsConnection::Command>& commands) {
  std::vector<std::shared_ptr<PendingRead>> reads;
  {
    std::lock_guard lock(pending_mutex_);
    reads.swap(pending_);
  }
  std::vector<DevToolsConnection::Command> batch;
  for (const auto& read : reads) {
    batch.push_back({"Runtime.evaluate", {{"expression", read->expression}, {"returnByValue", true}}});
  }
  batch.insert(batch.end(), commands.begin(), commands.end());
  std::vector<Json> answers;
  try {
    // A dialog the page opens stops it from answering until the dialog closes.
    answers = devtools_->call_all(batch, std::chrono::seconds(30), [this] { return dialogs_ > 0; });
  } catch (...) {
    for (const auto& read : reads) read->settle(PendingRead::State::Failed);
    throw;
  }
  if (answers.empty()) {
    for (const auto& read : reads) read->settle(PendingRead::State::Failed);
    throw DialogOpened{};
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Json& value = answers[i]["result"].value("value", Json());
    if (answers[i].contains("exceptionDetails") || value.is_null()) {
      reads[i]->settle(PendingRead::State::Failed);
    } else {
      reads[i]->settle(PendingRead::State::Answered, value);
    }
  }
  answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(reads.size()));
  return answers;
}

void FastRoute::flush_pending() {
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_.empty()) return;
  }
  try {
    ask_all({});
  } catch (...) {  // the reads are settled as failed: their callers ask the driver
  }
}

std::shared_ptr<FastRoute::PendingRead> FastRoute::read_with_next_call(const char* expression) {
  if (!usable()) return nullptr;
  auto read = std::make_shared<PendingRead>();
  read->expression = expression;
  read->flush = [this] { flush_pending(); };
  std::lock_guard lock(pending_mutex_);
  pending_.push_back(read);
  return read;
}

void FastRoute::PendingRead::settle(State s, Json a) {
  {
    std::lock_guard lock(mutex);
    if (state != State::Waiting) return;
    state = s;
    answer = std::move(a);
    flush = nullptr;
  }
  ready.notify_all();
}

std::optional<Json> FastRoute::PendingRead::value() {
  std::function<void()> send;
  {
    std::lock_guard lock(mutex);
    if (state == State::Waiting) send = flush;
  }
  if (send) send();
  std::unique_lock lock(mutex);
  ready.wait_for(lock, std::chrono::seconds(35), [this] { return state != State::Waiting; });
  if (state != State::Answered) return std::nullopt;
  return answer;
}

FastRoute::Ahead* FastRoute::ahead_for(std::string_view element) {
  if (ahead_ && ahead_->element == element && ahead_->navigations == navigations_ &&
      ahead_requests_ == driver_requests_ && std::chrono::steady_clock::now() - ahead_->when < std::chrono::milliseconds(500)) {
    return &*ahead_;
  }
  ahead_.reset();
  return nullptr;
}

void FastRoute::look_ahead(std::string_view element, const Json& value) {
  ahead_ = Ahead{};
  ahead_->element = std::string(element);
  ahead_->navigations = navigations_;
  ahead_->when = std::chrono::steady_clock::now();
  if (!value.is_object()) return;  // not surely displayed: the driver's check decides
  ahead_->displayed = true;
  if (value.contains("enabled") && value["enabled"].is_boolean()) ahead_->enabled = value["enabled"];
  const Json& point = value.value("point", Json());
  if (point.is_array() && point.size() >= 2)
    ahead_->point = std::make_tuple(point[0].get<double>(), point[1].get<double>(), point.size() == 3);
}

void FastRoute::send_input(std::vector<DevToolsConnection::Command> events, std::uint64_t navigations_before,
                           bool armed) {
  if (!armed) {
    ask_all(events);
    settle_navigation(navigations_before, true);
    return;
  }
  events.push_back({"Runtime.evaluate", {{"expression", kAwaitInput}, {"awaitPromise", true}, {"returnByValue", true}}});
  try {
    const auto answers = ask_all(events);
    if (answers.back()["result"].value("value", Json()) == Json(false)) ++input_waits_timed_out_;
  } catch (const DevToolsError&) {
    // The wait's document went away under it: the input started a navigation.
    if (navigations_ == navigations_before && !loading_) throw;
  }
  settle_navigation(navigations_before, false);
}

Json FastRoute::call_on(const std::string& object_id, const std::string& function, const Json& arguments) {
  return ask("Runtime.callFunctionOn", {{"objectId", object_id},
                                        {"functionDeclaration", function},
                                        {"arguments", arguments},
                                        {"returnByValue", true}});
}

std::optional<std::string> FastRoute::object_of(std::string_view element_id) {
  // "f.<frame>.d.<document>.e.<backend node>"
  const auto d = element_id.find(".d."), e = element_id.find(".e.");
  if (element_id.rfind("f.", 0) != 0 || d == std::string_view::npos || e == std::string_view::npos || e < d) return {};
  if (element_id.substr(2, d - 2) != target_) return {};
  {
    std::lock_guard lock(loader_mutex_);
    if (element_id.substr(d + 3, e - d - 3) != loader_) return {};  // another document: stale, the driver says so
  }
  long long node = 0;
  try {
    node = std::stoll(std::string(element_id.substr(e + 3)));
  } catch (const std::exception&) {
    return {};
  }
  // A step asks about the same element several times (shown, enabled,
  // clicked): its object stays until the group is released.
  const std::string reference(element_id);
  if (const auto known = objects_.find(reference); known != objects_.end()) return known->second;
  try {
    const Json resolved = ask("DOM.resolveNode", {{"backendNodeId", node}, {"objectGroup", kObjectGroup}});
    const std::string id = resolved["object"].value("objectId", std::string());
    if (id.empty()) return {};
    objects_.emplace(reference, id);
    return id;
  } catch (const DevToolsError&) {
    return {};
  }
}

void FastRoute::settle_navigation(std::uint64_t navigations_before, bool after_input) {
  // The browser acknowledges input before the page has handled it when no
  // listener may cancel it, so the navigation a click starts may not have
  // been asked for yet: once a task queued after the input has run and been
  // answered, the page has told of it, since events come in order with
  // answers. A script has done all it does by the time it answers.
  if (after_input && dialogs_ == 0) {
    try {
      ask("Runtime.evaluate", {{"expression", kOneTaskTurn}, {"awaitPromise", true}});
    } catch (const DevToolsError&) {  // the old document went away under it
    } catch (const DialogOpened&) {   // the next command meets the dialog
      return;
    }
  }
  if (navigations_ == navigations_before && !loading_) return;
  // The driver waits for the load (its page-load strategy) before answering.
  const HttpResult result = session_.transport().request(HttpMethod::Get, session_path_ + "/url", {}, true);
  decode_response(result.status, result.body);
}


void FastRoute::release_objects_now_and_then() {
  if (++objects_since_release_ >= kReleaseEvery) {
    objects_since_release_ = 0;
    devtools_->call("Runtime.releaseObjectGroup", {{"objectGroup", kObjectGroup}});
    objects_.clear();
  }
}

}  // namespace korvane::webdriver
