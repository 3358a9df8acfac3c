#include "reporting/broker_links.hpp"

#include "common/env.hpp"
#include "common/logging.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <map>
#include <thread>
#include <vector>

namespace korvane::reporting {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDefaultIdle{30};
constexpr std::chrono::seconds kRedeclareAfter{2};
// How many method time-outs a batch's confirm may take (see BrokerChannel::confirm).
constexpr int kConfirmPatience = 6;

// One kept connection. Its owner thread uses it under `mutex`; the sweeper
// only ever try-locks it, so it never waits for a publication.
struct Link final : BrokerChannel {
  std::mutex mutex;
  AmqpCredentials broker;
  std::unique_ptr<AmqpConnection> connection;
  // What this connection declared, and when: declarations are made again
  // after kRedeclareAfter, so a queue deleted behind the connection's back
  // is back within that time.
  std::map<std::string, Clock::time_point> declared;
  Clock::time_point last_used = Clock::now();

  explicit Link(AmqpCredentials b) : broker(std::move(b)) {}

  void drop() noexcept {
    if (connection) connection->close();
    connection.reset();
    declared.clear();
  }

  AmqpTimeouts timeouts;

  void open(const AmqpTimeouts& t) {
    drop();
    timeouts = t;
    try {
      connection = std::make_unique<AmqpConnection>(broker, timeouts);
    } catch (const AmqpError& e) {
      throw BrokerUnreachable(e.what());
    }
    // Every publication is confirmed, so one written into a connection that
    // then dies is sent again or reported, never taken for sent.
    connection->select_confirms();
  }

  // Runs `declare` unless this connection made the declaration `key` lately.
  template <class Declare>
  void once(const std::string& key, Declare&& declare) {
    const auto now = Clock::now();
    const auto it = declared.find(key);
    if (it != declared.end() && now - it->second < kRedeclareAfter) return;
    declare();
    declared[key] = now;
  }

  void declare_exchange(const std::string& name, const std::string& type, bool durable) override {
    once("exchange\n" + name, [&] { connection->declare_exchange(name, type, durable); });
  }
  void declare_queue(const std::string& name) override {
    once("queue\n" + name, [&] { connection->declare_queue(name, true, false, false); });
  }
  void bind_queue(const std::string& queue, const std::string& exchange, const std::string& routing_key) override {
    once("bind\n" + queue + "\n" + exchange + "\n" + routing_key,
         [&] { connection->bind_queue(queue, exchange, routing_key); });
  }
  std::uint64_t publish(const std::string& exchange, const std::string& routing_key, const std::string& body) override {
    return connection->publish(exchange, routing_key, body, 2);
  }
  void confirm() override { connection->wait_for_confirms(timeouts.rpc * kConfirmPatience); }
  bool confirmed(std::uint64_t tag) const override { return connection && connection->is_confirmed(tag); }
};

// Every kept connection of the process, for the sweeper. Never destroyed:
// threads that end during process exit still unregister through it.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Link>> links;
  std::condition_variable wake;
  bool sweeper_started = false;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void sweep_forever() {
  auto& r = registry();
  const auto idle = broker_idle_time();
  const auto period = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(50), idle / 4);
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.wake.wait_for(lock, period);
    const auto now = Clock::now();
    std::erase_if(r.links, [](const std::weak_ptr<Link>& w) { return w.expired(); });
    for (const auto& weak : r.links) {
      const auto link = weak.lock();
      if (!link) continue;
      std::unique_lock busy(link->mutex, std::try_to_lock);
      if (busy && link->connection && now - link->last_used >= idle) link->drop();
    }
  }
}

void track(const std::shared_ptr<Link>& link) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.links.push_back(link);
  if (!r.sweeper_started) {
    r.sweeper_started = true;
    std::thread(sweep_forever).detach();
  }
}

// The calling thread's connections; closed when the thread ends.
struct ThreadLinks {
  std::vector<std::shared_ptr<Link>> links;
  ~ThreadLinks() { close_all(); }
  void close_all() {
    for (auto& link : links) {
      std::lock_guard lock(link->mutex);
      link->drop();
    }
    links.clear();
  }
  Link& for_broker(const AmqpCredentials& broker) {
    for (auto& link : links)
      if (link->broker == broker) return *link;
    auto link = std::make_shared<Link>(broker);
    track(link);
    links.push_back(link);
    return *link;
  }
};

thread_local ThreadLinks this_thread_links;

}  // namespace

std::chrono::milliseconds broker_idle_time() {
  static const std::chrono::milliseconds idle = [] {
    const auto text = env::get("KORVANE_BROKER_IDLE_SECONDS");
    if (!text) return std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultIdle);
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !(seconds > 0) || seconds > 86'400) {
      logging::get_logger("business.rabbitmq").warning("KORVANE_BROKER_IDLE_SECONDS is not a number of seconds "
                                                       "between 0 and 86400: '" + *text + "'; using 30");
      return std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultIdle);
    }
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }();
  return idle;
}

void send_on_thread_connection(const AmqpCredentials& broker, const AmqpTimeouts& timeouts,
                               const std::function<void(BrokerChannel&)>& send) {
  Link& link = this_thread_links.for_broker(broker);
  std::lock_guard lock(link.mutex);
  for (;;) {
    // A kept connection the broker has closed (it shut down or restarted)
    // is replaced before it can take a message.
    const bool reused = link.connection && link.connection->is_usable();
    if (link.connection && !reused) link.connection->abandon();
    if (!reused) link.open(timeouts);
    try {
      send(link);
      link.last_used = Clock::now();
      return;
    } catch (const AmqpError&) {
      link.drop();  // a failed call has already dropped the connection itself
      if (!reused) throw;
    }
  }
}

std::size_t open_broker_connections() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::size_t n = 0;
  for (const auto& weak : r.links) {
    const auto link = weak.lock();
    if (!link) continue;
    std::lock_guard busy(link->mutex);
    if (link->connection && link->connection->is_open()) ++n;
  }
  return n;
}

void close_thread_broker_connections() { this_thread_links.close_all(); }

}  // namespace korvane::reporting
