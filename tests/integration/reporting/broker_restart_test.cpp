// The publisher's kept connections against a real rabbitmq-server (the
// `rabbitmq` fixture) that is stopped and started again in the middle of a
// run, used by several threads at once, and left idle.

#include "common/python_json.hpp"
#include "reporting/broker_links.hpp"
#include "reporting/broker_outbox.hpp"
#include "reporting/rabbitmq_sender.hpp"
#include "support/rabbitmq_support.hpp"

#include <gtest/gtest.h>

#include "capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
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
