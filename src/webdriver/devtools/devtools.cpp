/*
 * Carries JSON commands and events over one WebSocket. A calling thread registers ids under the
 * mutex, posts the serialised requests to the connection's thread and sleeps on a condition
 * variable. The read loop files each answer under its id and wakes the sleepers, or hands an event
 * to the listener. Connecting and the handshake run on the constructor's thread before the
 * background thread exists, so one thread at a time drives the io_context. Closing is final: later
 * sends throw, and calls still without an answer end with the stored reason.
 */
#include "webdriver/devtools/devtools.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace korvane::webdriver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string grid_devtools_url(const Json& capabilities) {
  if (!capabilities.is_object()) return {};
  const auto url = capabilities.find("se:cdp");
  return url != capabilities.end() && url->is_string() ? url->get<std::string>() : std::string();
}

// A missing key and a value of the wrong JSON type both give an empty string, at either level.
std::string debugger_address(const Json& capabilities) {
  if (!capabilities.is_object()) return {};
  const auto options = capabilities.find("goog:chromeOptions");
  if (options == capabilities.end() || !options->is_object()) return {};
  const auto address = options->find("debuggerAddress");
  return address != options->end() && address->is_string() ? address->get<std::string>() : std::string();
}

// The thread's lambda holds its own reference to this, so the handlers' bare this stays valid
// while io runs.
struct DevToolsConnection::State {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::chrono::milliseconds timeout{};
  EventListener listener;
  std::thread thread;

  // Shared with callers, under `mutex`.
  std::mutex mutex;
  // One condition serves answers, events and closing, so it is signalled with notify_all and each
  // waiter rechecks its own id.
  std::condition_variable answered;
  std::int64_t next_id = 1;
  std::uint64_t batches = 0;  // sends: one round trip each
  // Ids sent but not yet collected or abandoned. An answer is stored only if its id is here, which
  // keeps answers from piling up.
  std::set<std::int64_t> waiting;
  std::map<std::int64_t, Json> answers;
  bool closed = false;
  std::string why_closed;
  // Set on a browser-wide connection once it is attached to the page: every
  // call names it, and only the page's events are the listener's.
  std::string session_id;

  // The connection's thread only.
  beast::flat_buffer buffer;
  // The front message is the one being written. It stays until the write completes, because
  // async_write only refers to its bytes.
  std::deque<std::string> outbox;

  // The first reason wins; later calls return at once. The mutex is not recursive, so the caller
  // must not hold it.
  void close(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      why_closed = why;
    }
    answered.notify_all();
    beast::error_code ignored;
    // Closing the socket makes a pending read or write finish with an error, which ends its chain
    // of handlers.
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) return close(ec.message());
      // With exceptions off, malformed text gives a discarded value, which is no object, so the
      // frame is skipped and reading goes on.
      Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.clear();
      if (message.is_object()) {
        if (const auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
          const auto n = id->get<std::int64_t>();
          {
            std::lock_guard lock(mutex);
            // An answer nobody waits for any more (its call timed out) is dropped.
            if (waiting.count(n)) answers[n] = std::move(message);
          }
          answered.notify_all();
        } else if (message.contains("method") && from_the_page(message)) {
          // The listener runs without the mutex, but no frame is read until it returns. A call
          // made from inside it would wait for an answer that only this thread can read.
          if (listener) listener(message.value("method", std::string()), message.value("params", Json::object()));
          // A caller may be waiting for what the event changed.
          { std::lock_guard lock(mutex); }
          // A waiter holds the mutex from its check of give_up until it sleeps. Taking the mutex
          // once before notifying keeps this wake-up from falling between the two and being lost.
          answered.notify_all();
        }
      }
      read_next();
    });
  }

  bool from_the_page(const Json& message) {
    std::string ours;
    {
      std::lock_guard lock(mutex);
      ours = session_id;
    }
    if (ours.empty()) return true;
    // This event names the ended session in its params, so it is tested before the comparison with
    // the message's own sessionId.
    if (message.value("method", std::string()) == "Target.detachedFromTarget" &&
        message.value("params", Json::object()).value("sessionId", std::string()) == ours) {
      close("the page was detached");
      return false;
    }
    return message.value("sessionId", std::string()) == ours;
  }

  // A stream allows one async_write at a time, so each completion starts the next. With a in
  // flight and b and c queued, finishing a pops it and writes b.
  void write_next() {
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) return close(ec.message());
      outbox.pop_front();
      if (!outbox.empty()) write_next();
    });
  }

  // Posted so that the socket is closed on the thread that uses it. Must not run on that thread,
  // which cannot join itself.
  void shut_down() {
    asio::post(io, [this] {
      close("closed");
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }

  // Before the thread starts: runs one operation on the caller's thread.
  void run_alone(const char* what) {
    // An io_context that ran out of work stays stopped; without the restart the second operation
    // would never run.
    io.restart();
    io.run_for(timeout);
    // Running out of work leaves io stopped, while running out of time does not, so this tells
    // completion from a time-out.
    if (!io.stopped()) {
      beast::get_lowest_layer(ws).close();
      // Runs the cancelled operation's handler before throwing, since it writes to a local
      // variable of connect.
      io.run();
      throw TimeoutException(std::string("DevTools: no answer to ") + what + " within " +
                             std::to_string(timeout.count()) + " ms");
    }
  }
};

DevToolsConnection::DevToolsConnection(const std::string& address, const std::string& target_id,
                                       std::chrono::milliseconds timeout, EventListener listener)
    : state_(std::make_shared<State>()) {
  connect(address, "/devtools/page/" + target_id, timeout, std::move(listener));
}

DevToolsConnection::DevToolsConnection(const BrowserEndpoint& browser, const std::string& target_id,
                                       std::chrono::milliseconds timeout, EventListener listener)
    : state_(std::make_shared<State>()) {
  const std::string& url = browser.url;
  if (url.rfind("ws://", 0) != 0) throw WebDriverException("DevTools: not a ws:// endpoint: '" + url + "'");
  const auto slash = url.find('/', 5);
  const std::string address = url.substr(5, slash == std::string::npos ? std::string::npos : slash - 5);
  connect(address, slash == std::string::npos ? "/" : url.substr(slash), timeout, std::move(listener));
  try {
    // session_id is still empty here, so this command goes to the browser itself. Flattening lets
    // the page's messages share this socket, marked with a sessionId.
    const Json attached = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
    const std::string session_id = attached.value("sessionId", std::string());
    if (session_id.empty()) throw WebDriverException("DevTools: page '" + target_id + "' gave no session to attach to");
    // The connection's thread is already running and reads session_id for each event.
    std::lock_guard lock(state_->mutex);
    state_->session_id = session_id;
  } catch (...) {
    state_->shut_down();  // no destructor runs for a constructor that throws
    throw;
  }
}

void DevToolsConnection::connect(const std::string& address, const std::string& path, std::chrono::milliseconds timeout,
                                 EventListener listener) {
  State& s = *state_;
  s.timeout = timeout;
  // Set before the thread starts, so it can read the listener without a lock.
  s.listener = std::move(listener);
  // "localhost:9222" splits at 9 into "localhost" and "9222"; ":9222" is refused for want of a
  // host.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) throw WebDriverException("DevTools: bad debugger address '" + address + "'");
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  beast::error_code failure;
  tcp::resolver resolver(s.io);
  const auto endpoints = resolver.resolve(host, port, failure);
  if (failure) throw WebDriverException("DevTools: cannot resolve " + address + ": " + failure.message());
  beast::get_lowest_layer(s.ws).async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) { failure = ec; });
  s.run_alone("connect");
  if (failure) throw WebDriverException("DevTools: cannot connect to " + address + ": " + failure.message());
  beast::get_lowest_layer(s.ws).socket().set_option(tcp::no_delay(true), failure);
  s.ws.async_handshake(address, path, [&](beast::error_code ec) { failure = ec; });
  s.run_alone("the handshake");
  if (failure) throw WebDriverException("DevTools: no endpoint '" + path + "' at " + address + ": " + failure.message());
  s.ws.text(true);
  // Frames of a page can be large (a screenshot's base64).
  s.ws.read_message_max(256u << 20);
  // The handshake's run left io stopped. The first read is queued before the thread starts, so ws
  // is never used by two threads.
  s.io.restart();
  s.read_next();
  s.thread = std::thread([state = state_] {
    // Keeps run from returning once a failed read leaves no work, so that handlers posted later,
    // such as the one in shut_down, still run.
    auto guard = asio::make_work_guard(state->io);
    state->io.run();
  });
}

DevToolsConnection::~DevToolsConnection() { state_->shut_down(); }

std::uint64_t DevToolsConnection::round_trips() const {
  std::lock_guard lock(state_->mutex);
  return state_->batches;
}

bool DevToolsConnection::open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closed;
}

Json DevToolsConnection::call(std::string_view method, const Json& params) {
  return call(method, params, state_->timeout);
}

Json DevToolsConnection::call(std::string_view method, const Json& params, std::chrono::milliseconds timeout,
                              const std::function<bool()>& give_up) {
  const auto ids = send({{std::string(method), params}});
  return await(ids.front(), method, timeout, give_up);
}

// The time-out applies to each wait in turn, not to the batch: three commands at 1000 ms may take
// about three seconds. Answers that come early stay stored until their turn.
std::vector<Json> DevToolsConnection::call_all(const std::vector<Command>& commands, std::chrono::milliseconds timeout,
                                               const std::function<bool()>& give_up) {
  const auto ids = send(commands);
  std::vector<Json> answers;
  try {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Json answer = await(ids[i], commands[i].method, timeout, give_up);
      if (answer.is_null()) {
        forget(ids);
        return {};
      }
      answers.push_back(std::move(answer));
    }
  } catch (...) {
    // The remaining commands are already sent, so their ids are dropped, or their answers would be
    // stored and never collected. Ids already collected are simply not found.
    forget(ids);
    throw;
  }
  return answers;
}

std::vector<std::int64_t> DevToolsConnection::send(const std::vector<Command>& commands) {
  State& s = *state_;
  std::vector<std::int64_t> ids;
  std::vector<std::string> requests;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) throw WebDriverException("DevTools: the connection is closed (" + s.why_closed + ")");
    ++s.batches;
    for (const Command& c : commands) {
      const std::int64_t id = s.next_id++;
      // Registered before the request is posted, so even the quickest answer finds its id waiting.
      s.waiting.insert(id);
      ids.push_back(id);
      Json message{{"id", id}, {"method", c.method}, {"params", c.params}};
      if (!s.session_id.empty()) message["sessionId"] = s.session_id;
      requests.push_back(message.dump());
    }
  }
  // One post keeps the commands together and in order on the wire.
  asio::post(s.io, [&s, requests = std::move(requests)]() mutable {
    // A message already in the outbox means a write is in flight, and its handler will reach the
    // new ones. Starting another would overlap two writes.
    const bool idle = s.outbox.empty();
    for (auto& r : requests) s.outbox.push_back(std::move(r));
    if (idle && !s.outbox.empty()) s.write_next();
  });
  return ids;
}

Json DevToolsConnection::await(std::int64_t id, std::string_view method, std::chrono::milliseconds timeout,
                               const std::function<bool()>& give_up) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  bool gave_up = false;
  const bool done = s.answered.wait_for(lock, timeout, [&] {
    // An answer already present wins over give_up. This runs with the mutex held, so give_up must
    // not call a method that locks it.
    if (s.answers.count(id) || s.closed) return true;
    gave_up = give_up && give_up();
    return gave_up;
  });
  // Done under the same lock for every outcome, so an answer arriving after a time-out is dropped.
  s.waiting.erase(id);
  const auto it = s.answers.find(id);
  // The stored answer is looked for first, so one that arrived just before the connection closed
  // is still delivered.
  if (it == s.answers.end()) {
    if (gave_up) return nullptr;
    if (!done) {
      throw TimeoutException("DevTools: no answer to " + std::string(method) + " within " +
                             std::to_string(timeout.count()) + " ms");
    }
    throw WebDriverException("DevTools: the connection closed during " + std::string(method) + " (" + s.why_closed + ")");
  }
  Json answer = std::move(it->second);
  s.answers.erase(it);
  lock.unlock();
  if (const auto error = answer.find("error"); error != answer.end() && error->is_object()) {
    throw DevToolsError(error->value("message", std::string("DevTools error")), error->value("code", 0));
  }
  // A missing result becomes an empty object, not null, because null tells callers that give_up
  // ended the wait.
  return answer.contains("result") ? std::move(answer["result"]) : Json::object();
}

void DevToolsConnection::forget(const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(state_->mutex);
  for (const auto id : ids) {
    state_->waiting.erase(id);
    state_->answers.erase(id);
  }
}

}  // namespace korvane::webdriver
