// The publisher's kept connections against a real rabbitmq-server (the
// `rabbitmq` fixture) that is stopped and started again in the middle of a
// run, used by several threads at once, and left idle.

#include "common/env.hpp"
#include "common/python_json.hpp"
#include "reporting/broker_links.hpp"
#include "reporting/broker_outbox.hpp"
#include "reporting/rabbitmq_sender.hpp"
#include "support/ports.hpp"
#include "support/rabbitmq_support.hpp"

#include <gtest/gtest.h>

#include "capture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace korvane::reporting {
namespace {

using Json = python_json::Json;
using korvane::testing::drain_queue;
using test::lines_of;

const std::string kToken = "restart" + std::to_string(::getpid());

std::vector<std::string> step_ids(int port, const std::string& queue) {
  std::vector<std::string> ids;
  for (const auto& body : drain_queue(port, queue)) ids.push_back(Json::parse(body)["stepId"].get<std::string>());
  return ids;
}

// Our own records in "log_queue" (other programs may feed it), by message text.
std::vector<std::string> own_log_messages(int port) {
  std::vector<std::string> mine;
  for (const auto& body : drain_queue(port, "log_queue")) {
    const Json record = Json::parse(body);
    if (record["logger"] == kToken) mine.push_back(record["message"].get<std::string>());
  }
  return mine;
}

Json log_record(const std::string& message) {
  Json r = Json::object();
  r["level"] = "INFO";
  r["message"] = message;
  r["logger"] = kToken;
  return r;
}

// Waits until everything posted so far is confirmed or given up.
void settle_publications() { flush_broker_outbox(std::chrono::seconds(60)); }

std::size_t count_starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

class BrokerRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = korvane::testing::rabbitmq_test_port();
    korvane::testing::use_rabbitmq_fixture_env(port_);
  }
  void TearDown() override {
    // Never leave the shared fixture broker stopped for the next program.
    if (stopped_) korvane::testing::set_rabbitmq_running(true);
  }
  void stop_broker() {
    stopped_ = true;
    korvane::testing::set_rabbitmq_running(false);
  }
  void start_broker() {
    korvane::testing::set_rabbitmq_running(true);
    stopped_ = false;
  }
  // One phase: `n` status messages and `n` log records, interleaved.
  void publish(RabbitMQSender& sender, const std::string& user, const std::string& phase, int n) {
    for (int i = 0; i < n; ++i) {
      sender.send_message_to_rabbitmq(phase + std::to_string(i), "SUCCESS", std::nullopt, user);
      sender.send_log(log_record(phase + std::to_string(i)));
    }
  }
  int port_ = 0;
  bool stopped_ = false;
};

TEST_F(BrokerRestartTest, AcrossARestartEveryMessageArrivesOnceAndThoseDuringTheOutageAreReported) {
  const std::string user = "restart-user-" + std::to_string(::getpid());
  korvane::testing::delete_queue(port_, user);
  own_log_messages(port_);
  RabbitMQSender sender;

  ::testing::internal::CaptureStdout();
  publish(sender, user, "before", 5);
  settle_publications();
  const std::size_t kept_before = open_broker_connections();
  stop_broker();
  // The kept connection is dead now; nothing may be taken for sent.
  publish(sender, user, "down", 3);
  settle_publications();
  start_broker();
  publish(sender, user, "after", 5);
  settle_publications();
  const auto out = lines_of(::testing::internal::GetCapturedStdout());

  const std::vector<std::string> expected{"before0", "before1", "before2", "before3", "before4", "after0",
                                          "after1",  "after2",  "after3",  "after4"};
  EXPECT_EQ(step_ids(port_, user), expected);
  EXPECT_EQ(own_log_messages(port_), expected);
  EXPECT_EQ(count_starting_with(out, "[x] Sent to 'test_status' → '" + user + "': "), 10u);
  EXPECT_EQ(count_starting_with(out, "[!] RabbitMQ send error: "), 3u);
  EXPECT_EQ(count_starting_with(out, "[!] Failed to send log to RabbitMQ: "), 3u);
  EXPECT_EQ(out.size(), 16u);
  // Ten messages before the stop went over one kept connection.
  EXPECT_EQ(kept_before, 1u);
  korvane::testing::delete_queue(port_, user);
}

TEST_F(BrokerRestartTest, AQueueDeletedBehindTheKeptConnectionIsDeclaredAgainWithinTwoSeconds) {
  const std::string user = "deleted-user-" + std::to_string(::getpid());
  RabbitMQSender sender;
  ::testing::internal::CaptureStdout();
  sender.send_message_to_rabbitmq("1", "SUCCESS", std::nullopt, user);
  settle_publications();
  // Behind the kept connection's back (the fixture's delete_queue would renew it).
  AmqpConnection({"127.0.0.1", port_, "guest", "guest", "/"}).delete_queue(user);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  sender.send_message_to_rabbitmq("2", "SUCCESS", std::nullopt, user);
  settle_publications();
  const auto out = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(step_ids(port_, user), std::vector<std::string>{"2"});
  EXPECT_EQ(count_starting_with(out, "[x] Sent to 'test_status' → '" + user + "': "), 2u);
  korvane::testing::delete_queue(port_, user);
}

TEST_F(BrokerRestartTest, EachThreadKeepsItsOrderThroughTheOnePublisherConnection) {
  const std::string user = "order-user-" + std::to_string(::getpid());
  korvane::testing::delete_queue(port_, user);
  own_log_messages(port_);
  constexpr int kThreads = 4;
  constexpr int kMessages = 40;
  const std::size_t open_before = open_broker_connections();
  RabbitMQSender shared;  // as the step runtime: one sender, many threads
  ::testing::internal::CaptureStdout();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { publish(shared, user, "t" + std::to_string(t) + "-", kMessages); });
  }
  settle_publications();
  ::testing::internal::GetCapturedStdout();
  // The sending threads open none of their own.
  EXPECT_LE(open_broker_connections(), std::max<std::size_t>(open_before, 1));

  // Per thread, its messages in the order it sent them, each once.
  const auto statuses = step_ids(port_, user);
  const auto logs = own_log_messages(port_);
  for (const auto* arrived : {&statuses, &logs}) {
    ASSERT_EQ(arrived->size(), static_cast<std::size_t>(kThreads * kMessages));
    for (int t = 0; t < kThreads; ++t) {
      const std::string prefix = "t" + std::to_string(t) + "-";
      std::vector<std::string> mine;
      for (const auto& id : *arrived)
        if (id.starts_with(prefix)) mine.push_back(id);
      std::vector<std::string> sent;
      for (int i = 0; i < kMessages; ++i) sent.push_back(prefix + std::to_string(i));
      EXPECT_EQ(mine, sent) << prefix;
    }
  }
  korvane::testing::delete_queue(port_, user);
}

// A relay in front of the fixture broker that reads the AMQP frames passing
// through it. Its first connection holds the publisher's first publication
// until release(), and is cut (closed both ways) right after the broker's
// confirmation of the second one has been passed on, before the third
// reaches the broker: a connection that dies after the broker confirmed part
// of a batch. Later connections pass everything.
class CuttingRelay {
 public:
  explicit CuttingRelay(int broker_port) : broker_port_(broker_port) {
    listener_ = korvane::testing::loopback_listener(8, port_);
    accepting_ = std::jthread([this] { accept_all(); });
  }
  ~CuttingRelay() {
    release();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepting_.join();
    pumps_.clear();
    for (const int fd : sockets_) ::close(fd);
  }
  int port() const { return port_; }
  /// Waits until the first publication is held.
  bool wait_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool cut() const { return cut_; }

 private:
  struct Frame {
    std::string bytes;
    int klass = 0, method = 0;
    std::uint64_t delivery_tag = 0;  // of basic.ack
  };

  static bool read_exactly(int fd, char* into, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, into, n, 0);
      if (got <= 0) return false;
      into += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  static std::uint64_t big_endian(const std::string& b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  }
  // type (1), channel (2), size (4), payload, frame end (1).
  static bool read_frame(int fd, Frame& f) {
    f.bytes.assign(7, '\0');
    if (!read_exactly(fd, f.bytes.data(), 7)) return false;
    const std::size_t size = big_endian(f.bytes, 3, 4);
    f.bytes.resize(7 + size + 1);
    if (!read_exactly(fd, f.bytes.data() + 7, size + 1)) return false;
    f.klass = f.method = 0;
    if (f.bytes[0] == 1 && size >= 4) {
      f.klass = static_cast<int>(big_endian(f.bytes, 7, 2));
      f.method = static_cast<int>(big_endian(f.bytes, 9, 2));
      if (f.klass == 60 && f.method == 80 && size >= 12) f.delivery_tag = big_endian(f.bytes, 11, 8);
    }
    return true;
  }

  void accept_all() {
    for (bool first = true;; first = false) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in addr = korvane::testing::loopback_address(broker_port_);
      if (::connect(broker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(broker);
        continue;
      }
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        ::close(broker);
        return;
      }
      sockets_.push_back(client);
      sockets_.push_back(broker);
      pumps_.emplace_back([this, client, broker, first] { to_broker(client, broker, first); });
      pumps_.emplace_back([this, client, broker, first] { to_client(broker, client, first); });
    }
  }

  void to_broker(int client, int broker, bool watched) {
    std::string header(8, '\0');  // "AMQP" 0 0 9 1
    if (!read_exactly(client, header.data(), header.size()) || !write_all(broker, header)) return;
    int publications = 0;
    for (Frame f; read_frame(client, f);) {
      if (watched && f.klass == 60 && f.method == 40) {
        ++publications;
        std::unique_lock lock(mutex_);
        if (publications == 1) {
          holding_ = true;
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_ || stopping_; });
        } else if (publications == 3) {
          changed_.wait(lock, [&] { return acked_ >= 2 || stopping_; });
          // The confirmation of the second is on its way to the publisher:
          // let it arrive, then the connection dies under the third.
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          cut_ = true;
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(broker, SHUT_RDWR);
          return;
        }
      }
      if (!write_all(broker, f.bytes)) return;
    }
    ::shutdown(broker, SHUT_WR);
  }

  void to_client(int broker, int client, bool watched) {
    for (Frame f; read_frame(broker, f);) {
      if (!write_all(client, f.bytes)) return;
      if (watched && f.klass == 60 && f.method == 80) {
        std::lock_guard lock(mutex_);
        acked_ = std::max(acked_, f.delivery_tag);
        changed_.notify_all();
      }
    }
    ::shutdown(client, SHUT_WR);
  }

  int broker_port_;
  int port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false, released_ = false, stopping_ = false;
  std::uint64_t acked_ = 0;
  std::atomic<bool> cut_{false};
  std::vector<int> sockets_;
  std::vector<std::jthread> pumps_;
  std::jthread accepting_;
};

TEST_F(BrokerRestartTest, AConnectionCutAfterPartOfABatchWasConfirmedSendsOnlyTheRestAgain) {
  const std::string user = "cut-user-" + std::to_string(::getpid());
  korvane::testing::delete_queue(port_, user);
  CuttingRelay relay(port_);
  korvane::env::set("RABBITMQ_PORT", std::to_string(relay.port()));
  RabbitMQSender sender;
  ::testing::internal::CaptureStdout();
  sender.send_message_to_rabbitmq("0", "SUCCESS", std::nullopt, user);
  ASSERT_TRUE(relay.wait_holding());
  // The publisher waits for the first message's confirmation: these two are
  // its next batch, of which the broker confirms one before the cut.
  sender.send_message_to_rabbitmq("1", "SUCCESS", std::nullopt, user);
  sender.send_message_to_rabbitmq("2", "SUCCESS", std::nullopt, user);
  relay.release();
  settle_publications();
  const auto out = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(relay.cut());
  EXPECT_EQ(step_ids(port_, user), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(count_starting_with(out, "[x] Sent to 'test_status' → '" + user + "': "), 3u);
  EXPECT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
  korvane::testing::delete_queue(port_, user);
}

TEST_F(BrokerRestartTest, AnIdleConnectionIsClosedAndTheNextMessageOpensANewOne) {
  // KORVANE_BROKER_IDLE_SECONDS is short for this program (see CMakeLists).
  const std::string user = "idle-user-" + std::to_string(::getpid());
  RabbitMQSender sender;
  ::testing::internal::CaptureStdout();
  sender.send_message_to_rabbitmq("1", "SUCCESS", std::nullopt, user);
  settle_publications();
  EXPECT_EQ(open_broker_connections(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + broker_idle_time() * 4;
  while (open_broker_connections() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(open_broker_connections(), 0u);
  sender.send_message_to_rabbitmq("2", "SUCCESS", std::nullopt, user);
  settle_publications();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(step_ids(port_, user), (std::vector<std::string>{"1", "2"}));
  korvane::testing::delete_queue(port_, user);
}

}  // namespace
}  // namespace korvane::reporting
