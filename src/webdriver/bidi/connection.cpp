/*
 * Carries BiDi commands and events over one WebSocket with blocking calls and a dedicated reader
 * thread. A caller registers its message ids, writes the messages and sleeps on a condition
 * variable until the reader has stored the matching answers. Events go to the listener and then
 * into a bounded queue, which callers search by sequence number. One mutex guards this shared
 * state and another serializes writers. Once closed, a connection stays closed, and waiting
 * callers are woken to throw.
 */
#include "webdriver/bidi/connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace korvane::webdriver::bidi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Enough for every event a command can still be asking about; older ones go.
constexpr std::size_t kEventsKept = 2000;
}  // namespace

// Owned jointly by the Connection and the reader thread's function, so it exists as long as either
// uses it.
struct Connection::State {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::thread reader;
  std::mutex write_mutex;  // one writer at a time; the reader reads alone

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::int64_t next_id = 1;
  std::uint64_t batches = 0;
  // Ids whose callers still wait. The reader drops answers to other ids, so late answers cannot
  // pile up after a time-out.
  std::set<std::int64_t> waiting;
  std::map<std::int64_t, Json> answers;
  std::deque<Event> events;
  // The first stored event gets 1, so a search from 0 covers all events still kept.
  std::uint64_t event_seq = 0;
  std::function<void(const Event&)> listener;
  bool closed = false;
  std::string why_closed;

  // The first reason wins: when close() shuts the socket, the read error that follows does not
  // replace "closed".
  void mark_closed(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      why_closed = why;
    }
    changed.notify_all();
  }

  void shut_socket() noexcept {
    // Wakes the reader's blocking read from any thread.
    const int fd = ws.next_layer().native_handle();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Runs on the reader thread until a read fails. Text that is not a JSON object is skipped, as is
  // an object with neither an integer id nor the type "event".
  void read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return mark_closed(ec == websocket::error::closed ? "the browser closed the connection" : ec.message());
      Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // The buffer is reused, and without this the next message would be appended to the current
      // one.
      buffer.consume(buffer.size());
      if (!message.is_object()) continue;
      const auto id = message.find("id");
      if (id != message.end() && id->is_number_integer()) {
        const auto n = id->get<std::int64_t>();
        {
          std::lock_guard lock(mutex);
          if (waiting.count(n)) answers[n] = std::move(message);  // else its caller gave up
        }
        changed.notify_all();
      } else if (message.value("type", std::string()) == "event") {
        Event event;
        event.method = message.value("method", std::string());
        event.params = message.contains("params") ? std::move(message["params"]) : Json::object();
        std::function<void(const Event&)> tell;
        {
          std::lock_guard lock(mutex);
          tell = listener;
        }
        // Called without the mutex, so the listener may use methods that lock it. It must not wait
        // for a command's answer, because this thread is the one that would deliver it. The event
        // has no sequence number yet and cannot be found in the queue until the listener returns.
        if (tell) tell(event);
        {
          std::lock_guard lock(mutex);
          // Numbered and queued under one lock, so the queue stays in ascending order.
          event.seq = ++event_seq;
          events.push_back(std::move(event));
          if (events.size() > kEventsKept) events.pop_front();
        }
        changed.notify_all();
      }
    }
  }

  // Reads why_closed, so the caller must hold the mutex.
  [[noreturn]] void throw_closed(std::string_view during) {
    throw DriverUnreachableException("the browser's WebDriver BiDi connection is closed" +
                                     (during.empty() ? std::string() : " during " + std::string(during)) + " (" +
                                     why_closed + ")");
  }
};

Connection::Connection(const std::string& ws_url, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()) {
  if (ws_url.rfind("ws://", 0) != 0) throw InvalidArgumentException("not a ws:// address: '" + ws_url + "'");
  const auto slash = ws_url.find('/', 5);
  const std::string address = ws_url.substr(5, slash == std::string::npos ? std::string::npos : slash - 5);
  const std::string path = slash == std::string::npos ? "/" : ws_url.substr(slash);
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) throw InvalidArgumentException("no port in '" + ws_url + "'");
  State& s = *state_;
  beast::error_code ec;
  tcp::resolver resolver(s.io);
  const auto endpoints = resolver.resolve(address.substr(0, colon), address.substr(colon + 1), ec);
  if (ec) throw DriverUnreachableException("cannot resolve " + address + ": " + ec.message());
  // A blocking connect and handshake, bounded by a watchdog that shuts the
  // socket when the browser does not answer in time.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate covers a finish signalled before this thread begins to wait, which would
    // otherwise be missed.
    if (!cv.wait_for(lock, timeout, [&] { return finished; })) s.shut_socket();
  });
  const auto stop_watchdog = [&] {
    {
      std::lock_guard lock(m);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
  };
  asio::connect(s.ws.next_layer(), endpoints, ec);
  if (!ec) {
    // Sends small commands without delay. The handshake sets ec anew, so failing to set this
    // option does not fail the connection.
    s.ws.next_layer().set_option(tcp::no_delay(true), ec);
    s.ws.handshake(address, path, ec);
  }
  // Must come before the throw below: destroying a std::thread that is still joinable ends the
  // program.
  stop_watchdog();
  if (ec) throw DriverUnreachableException("no WebDriver BiDi endpoint at " + ws_url + ": " + ec.message());
  s.ws.text(true);
  s.ws.read_message_max(256u << 20);  // a screenshot's base64 is large
  // Started last, once the handshake is done and the stream options are set, so the reader does
  // not compete with either.
  s.reader = std::thread([state = state_] { state->read_loop(); });
}

// Shutting the socket wakes the reader, which must be joined before the socket is closed under it.
Connection::~Connection() {
  close();
  if (state_->reader.joinable()) state_->reader.join();
  beast::error_code ignored;
  state_->ws.next_layer().close(ignored);
}

void Connection::close() noexcept {
  // Marked first so that waiting callers see "closed" as the reason rather than a socket error.
  state_->mark_closed("closed");
  state_->shut_socket();
}

bool Connection::open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closed;
}

std::uint64_t Connection::round_trips() const {
  std::lock_guard lock(state_->mutex);
  return state_->batches;
}

void Connection::on_event(std::function<void(const Event&)> listener) {
  std::lock_guard lock(state_->mutex);
  state_->listener = std::move(listener);
}

// Gives null when give_up ended the wait, because call_all then returns an empty list.
Json Connection::call(std::string_view method, const Json& params, std::chrono::milliseconds timeout,
                      const GiveUp& give_up) {
  auto answers = call_all({{std::string(method), params}}, timeout, give_up);
  return answers.empty() ? Json(nullptr) : std::move(answers.front());
}

// Results keep the order of the calls. By the time errors are examined all answers have arrived,
// and the first error in call order is thrown, with the other results discarded.
std::vector<Json> Connection::call_all(const std::vector<Call>& calls, std::chrono::milliseconds timeout,
                                       const GiveUp& give_up) {
  auto answers = exchange(calls, timeout, give_up);
  std::vector<Json> results;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    Json& answer = answers[i];
    if (answer.value("type", std::string()) == "error") {
      throw BidiError(answer.value("error", std::string("unknown error")),
                      answer.value("message", std::string("the browser refused ") + calls[i].method));
    }
    results.push_back(answer.contains("result") ? std::move(answer["result"]) : Json::object());
  }
  return results;
}

std::vector<Json> Connection::exchange(const std::vector<Call>& calls, std::chrono::milliseconds timeout,
                                       const GiveUp& give_up) {
  State& s = *state_;
  std::vector<std::int64_t> ids;
  std::string frames;
  std::vector<std::string> messages;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) s.throw_closed(calls.empty() ? "" : calls.front().method);
    // Counts the batch, not its messages: three calls sent together add one.
    ++s.batches;
    for (const Call& c : calls) {
      const std::int64_t id = s.next_id++;
      // Registered before anything is written, since the reader would drop an answer whose id is
      // not yet waiting.
      s.waiting.insert(id);
      ids.push_back(id);
      messages.push_back(Json{{"id", id}, {"method", c.method}, {"params", c.params}}.dump());
    }
  }
  const auto forget = [&] {
    std::lock_guard lock(s.mutex);
    for (const auto id : ids) {
      s.waiting.erase(id);
      s.answers.erase(id);
    }
  };
  {
    std::lock_guard lock(s.write_mutex);
    for (const auto& m : messages) {
      beast::error_code ec;
      s.ws.write(asio::buffer(m), ec);
      if (ec) {
        forget();
        s.mark_closed(ec.message());
        std::lock_guard state_lock(s.mutex);
        s.throw_closed(calls.front().method);
      }
    }
  }
  std::vector<Json> results;
  // One deadline covers the whole batch: with 5 seconds and a first answer after 4, the second has
  // 1 second left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::unique_lock lock(s.mutex);
    bool gave_up = false;
    const bool done = s.changed.wait_until(lock, deadline, [&] {
      if (s.answers.count(ids[i]) || s.closed) return true;
      // Runs with the mutex held, at the start and at each wake-up, so give_up must not call
      // methods of this connection that lock it.
      gave_up = give_up && give_up();
      return gave_up;
    });
    const auto it = s.answers.find(ids[i]);
    // Looks for the answer itself, so one that arrived before the connection closed is still
    // returned.
    if (it == s.answers.end()) {
      // forget() locks the same non-recursive mutex, so it has to be released first.
      lock.unlock();
      forget();
      if (gave_up) return {};
      if (!done) {
        throw TimeoutException("the browser did not answer " + calls[i].method + " within " +
                               std::to_string(timeout.count()) + " ms");
      }
      std::lock_guard again(s.mutex);
      s.throw_closed(calls[i].method);
    }
    results.push_back(std::move(it->second));
    s.answers.erase(it);
    s.waiting.erase(ids[i]);
  }
  return results;
}

// Taken before an action, this number lets events_since and wait_event ignore what happened
// earlier.
std::uint64_t Connection::last_event() const {
  std::lock_guard lock(state_->mutex);
  return state_->event_seq;
}

// Copies the matches, oldest first. match runs under the mutex, and events already pushed out of
// the queue are not found.
std::vector<Event> Connection::events_since(std::uint64_t seq, const std::function<bool(const Event&)>& match) const {
  std::vector<Event> out;
  std::lock_guard lock(state_->mutex);
  for (const Event& e : state_->events)
    if (e.seq > seq && match(e)) out.push_back(e);
  return out;
}

std::optional<Event> Connection::wait_event(std::uint64_t seq, const std::function<bool(const Event&)>& match,
                                            std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  std::optional<Event> found;
  // Events already queued are checked before any waiting, so one that arrived between last_event()
  // and this call is not missed.
  s.changed.wait_for(lock, timeout, [&] {
    for (const Event& e : s.events) {
      if (e.seq > seq && match(e)) {
        found = e;
        return true;
      }
    }
    return s.closed;
  });
  // A match wins over a closed connection, and a plain time-out returns an empty result.
  if (!found && s.closed) s.throw_closed("a wait for the page");
  return found;
}

}  // namespace korvane::webdriver::bidi
