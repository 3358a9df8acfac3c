/*
 * Answers W3C WebDriver requests inside the process by routing them to a BiDi Driver and wrapping
 * its results or exceptions as HTTP-style answers. request() splits the path, checks the session
 * id and hands the remaining segments to the driver. A mutex is held for the whole command, so
 * commands run one after another, and the hooks run under it too. close() stays outside that lock
 * so that it can interrupt a command in progress.
 */
#include "webdriver/bidi/bidi_remote_end.hpp"

#include <vector>

#include "webdriver/bidi/driver.hpp"
#include "webdriver/errors.hpp"

namespace korvane::webdriver::bidi {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %2F into 2 * 16 + 15 = 47, the slash. A percent sign without two hex digits after it is
// kept as it stands.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Drops the query and empty segments, so "/session//abc/?x=1" gives "session" and "abc". Decoding
// comes after the split, so an encoded slash stays inside its segment.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  std::size_t start = 0;
  while (start < path.size()) {
    if (path[start] == '/') {
      ++start;
      continue;
    }
    const auto end = std::min(path.find('/', start), path.size());
    out.push_back(percent_decoded(path.substr(start, end - start)));
    start = end;
  }
  return out;
}

// The replace handler substitutes invalid UTF-8; the default one would make dump throw on such
// text from a page.
HttpResult success(Json value) { return {200, Json{{"value", std::move(value)}}.dump(-1, ' ', false, Json::error_handler_t::replace)}; }

// Clients and step reports often show only the message, so it names the
// error first ("no such element: ..."), as other drivers' messages do.
HttpResult failure(std::string_view code, int status, const std::string& message, Json data = nullptr) {
  // The code is added once: a message that already contains it is left alone.
  const std::string text = message.find(code) == std::string::npos ? std::string(code) + ": " + message : message;
  Json value{{"error", code}, {"message", text}, {"stacktrace", ""}};
  if (!data.is_null()) value["data"] = std::move(data);
  return {status, Json{{"value", std::move(value)}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace

std::shared_ptr<BidiRemoteEnd> BidiRemoteEnd::connect(const std::string& ws_url, std::chrono::milliseconds timeout) {
  std::string url = ws_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // BiDi sessions are opened at the endpoint's "/session".
  if (url.size() < 8 || url.find('/', 5) == std::string::npos) url += "/session";
  auto connection = std::make_unique<Connection>(url, timeout);
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required,
  // because title_with_next_call uses shared_from_this.
  return std::shared_ptr<BidiRemoteEnd>(new BidiRemoteEnd(url, std::make_unique<Driver>(std::move(connection))));
}

BidiRemoteEnd::BidiRemoteEnd(std::string url, std::unique_ptr<Driver> driver)
    : url_(std::move(url)), driver_(std::move(driver)) {}

BidiRemoteEnd::~BidiRemoteEnd() { close(); }

// Takes no lock: request() holds mutex_ while it waits for the browser, and waiting for it here
// would defeat the purpose.
void BidiRemoteEnd::close() noexcept { driver_->connection().close(); }

std::uint64_t BidiRemoteEnd::requests() const { return driver_->connection().round_trips(); }

void BidiRemoteEnd::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void BidiRemoteEnd::set_before_request(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_request_ = std::move(hook);
}

Json BidiRemoteEnd::find_then(const Json& locator_body, const AfterFind& then, bool& done) {
  std::lock_guard lock(mutex_);
  return driver_->find_then(locator_body, then, done);
}

std::function<std::string()> BidiRemoteEnd::title_with_next_call() {
  std::lock_guard lock(mutex_);
  auto read = driver_->hold_title();
  // The returned function keeps this object alive and locks mutex_ when called, so it must not be
  // called from the observer or the before-request hook, which already run under that lock.
  return [self = shared_from_this(), read] {
    std::lock_guard guard(self->mutex_);
    return self->driver_->take(read);
  };
}

HttpResult BidiRemoteEnd::request(HttpMethod method, const std::string& path, std::string_view body, bool) {
  std::lock_guard lock(mutex_);
  // Runs outside the try block, so an exception from the hook goes to the caller instead of
  // becoming an error answer.
  if (before_request_) before_request_();
  HttpResult result;
  try {
    driver_->flush_held_read();
    Json json = nullptr;
    if (method == HttpMethod::Post) {
      // An empty POST body counts as {}. Parsing does not throw here but yields a discarded value,
      // which the next line turns into an invalid argument answer. Bodies of other methods are
      // ignored and json stays null.
      json = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
      if (json.is_discarded()) throw InvalidArgumentException("the request body is not JSON");
    }
    const auto parts = segments(path);
    if (parts.size() == 1 && parts[0] == "status" && method == HttpMethod::Get) {
      const bool ready = driver_->connection().open() && !driver_->session_open();
      result = success(Json{{"ready", ready}, {"message", ready ? "ready" : "a session is open"}});
    } else if (parts.empty() || parts[0] != "session") {
      throw UnknownCommandException("unknown command " + path);
    } else if (parts.size() == 1) {
      // Handled before the session check below, since no session id exists yet when one is being
      // opened.
      if (method != HttpMethod::Post) throw UnknownMethodException("a session is opened with POST /session");
      result = success(driver_->new_session(json));
    } else if (!driver_->session_open() || parts[1] != driver_->session_id()) {
      throw InvalidSessionIdException("no session with the id \"" + parts[1] + "\"");
    } else if (parts.size() == 2) {
      if (method != HttpMethod::Delete) throw UnknownMethodException("a session is ended with DELETE");
      driver_->delete_session();
      result = success(nullptr);
    } else {
      // "/session/abc/element/e1/click" passes on "element", "e1" and "click".
      result = success(driver_->command(method, std::vector<std::string>(parts.begin() + 2, parts.end()), json));
    }
  } catch (const DriverUnreachableException&) {
    // Leaves the method at once, so the observer is not told about this request.
    throw;  // nothing came back from the browser
  } catch (const UnexpectedPrompt& e) {
    result = failure("unexpected alert open", 500, e.what(), Json{{"text", e.text()}});
  } catch (const WebDriverException& e) {
    result = failure(e.error(), e.http_status(), e.what());
  } catch (const Json::exception& e) {
    result = failure("invalid argument", 400, std::string("a request value has the wrong type: ") + e.what());
  } catch (const std::exception& e) {
    result = failure("unknown error", 500, e.what());
  }
  // Reached for successes and error answers alike, still under mutex_.
  if (observer_) observer_(method, path, body, result.status);
  return result;
}

}  // namespace korvane::webdriver::bidi
