#include "reporting/broker_outbox.hpp"

#include "reporting/console.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::reporting {
namespace {

using Clock = std::chrono::steady_clock;

// Messages sent together and confirmed at once.
constexpr std::size_t kBatch = 256;
// After a connection could not be opened, the next attempt at that broker
// waits this long.
constexpr std::chrono::seconds kRetryUnreachableAfter{2};

struct Unreachable {
  AmqpCredentials broker;
  Clock::time_point retry_at;
};

class Outbox {
 public:
  void post(OutboxMessage message) {
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
      if (queue_.size() < kBrokerOutboxCapacity) {
        queue_.push_back(std::move(message));
        ++posted_;
        work_.notify_one();
        return;
      }
    }
    print_line(message.failure_prefix + "the outbox is full (" + std::to_string(kBrokerOutboxCapacity) +
               " messages wait for the broker)");
  }

  std::size_t flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = posted_;
    progress_.wait_for(lock, limit, [&] { return done_ >= target; });
    return done_ >= target ? 0 : static_cast<std::size_t>(target - done_);
  }

 private:
  void run() {
    std::vector<OutboxMessage> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queue_.empty(); });
        // One broker per batch: a message for another one starts the next batch.
        do {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        } while (!queue_.empty() && batch.size() < kBatch && queue_.front().broker == batch.front().broker);
      }
      if (renew_.exchange(false)) close_thread_broker_connections();
      wait_while_unreachable(batch.front().broker);
      send(batch);
      {
        std::lock_guard lock(mutex_);
        done_ += batch.size();
      }
      progress_.notify_all();
      batch.clear();
    }
  }

  void wait_while_unreachable(const AmqpCredentials& broker) {
    for (auto it = unreachable_.begin(); it != unreachable_.end(); ++it) {
      if (it->broker != broker) continue;
      const auto retry_at = it->retry_at;
      unreachable_.erase(it);
      std::this_thread::sleep_until(retry_at);
      return;
    }
  }

  static void give_up(const std::vector<OutboxMessage>& messages, const std::string& why) {
    for (const auto& m : messages) print_line(m.failure_prefix + why);
  }

  static void confirmed(const std::vector<OutboxMessage>& messages) {
    for (const auto& m : messages)
      if (!m.sent_line.empty()) print_line(m.sent_line);
  }

  // Sends the messages not yet `done` together and marks those the broker
  // confirmed, also when the connection fails partway: a fresh connection
  // then sends only the rest, so a message the broker already took is not
  // sent twice.
  static void send_together(const std::vector<OutboxMessage>& messages, std::vector<bool>& done) {
    send_on_thread_connection(messages.front().broker, messages.front().timeouts, [&](BrokerChannel& channel) {
      std::vector<std::pair<std::size_t, std::uint64_t>> tags;
      const auto mark_confirmed = [&] {
        for (const auto& [i, tag] : tags)
          if (channel.confirmed(tag)) done[i] = true;
      };
      try {
        for (std::size_t i = 0; i < messages.size(); ++i)
          if (!done[i] && messages[i].declare) messages[i].declare(channel);
        for (std::size_t i = 0; i < messages.size(); ++i)
          if (!done[i]) tags.emplace_back(i, channel.publish(messages[i].exchange, messages[i].routing_key, messages[i].body));
        channel.confirm();
      } catch (...) {
        mark_confirmed();
        throw;
      }
      for (const auto& entry : tags) done[entry.first] = true;
    });
  }

  // The messages of `batch` whose `done` is `wanted`.
  static std::vector<OutboxMessage> those(const std::vector<OutboxMessage>& batch, const std::vector<bool>& done,
                                          bool wanted) {
    std::vector<OutboxMessage> out;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (done[i] == wanted) out.push_back(batch[i]);
    return out;
  }

  void send(const std::vector<OutboxMessage>& batch) {
    std::vector<bool> done(batch.size(), false);
    try {
      send_together(batch, done);
      confirmed(batch);
      return;
    } catch (const BrokerUnreachable& e) {
      unreachable_.push_back({batch.front().broker, Clock::now() + kRetryUnreachableAfter});
      confirmed(those(batch, done, true));
      give_up(those(batch, done, false), e.what());
      return;
    } catch (const std::exception& e) {
      confirmed(those(batch, done, true));
      if (batch.size() == 1) {
        give_up(batch, e.what());
        return;
      }
    } catch (...) {
      confirmed(those(batch, done, true));
      give_up(those(batch, done, false), "unknown error");
      return;
    }
    // One message of the batch was refused (a queue declared otherwise, say):
    // each one not yet confirmed goes alone, so only the refused ones fail.
    for (const auto& m : those(batch, done, false)) send(std::vector<OutboxMessage>{m});
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable progress_;
  std::deque<OutboxMessage> queue_;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  bool started_ = false;
  std::vector<Unreachable> unreachable_;  // publisher thread only

 public:
  std::atomic<bool> renew_{false};
};

// Never destroyed: the publisher thread may still run while the process ends.
Outbox& outbox() {
  static Outbox* o = new Outbox;
  return *o;
}

}  // namespace

void post_to_broker(OutboxMessage message) noexcept {
  const std::string failure_prefix = message.failure_prefix;
  try {
    outbox().post(std::move(message));
  } catch (const std::exception& e) {  // no publisher thread could be started
    print_line(failure_prefix + e.what());
  }
}

std::size_t flush_broker_outbox(std::chrono::milliseconds limit) { return outbox().flush(limit); }

void renew_broker_outbox_connections() { outbox().renew_ = true; }

}  // namespace korvane::reporting
