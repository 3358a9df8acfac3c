// The broker publisher and the log forwarding against a real rabbitmq-server
// (the `rabbitmq` fixture).

#include "common/env.hpp"
#include "common/logging.hpp"
#include "common/python_json.hpp"
#include "reporting/broker_outbox.hpp"
#include "reporting/logger_adapter.hpp"
#include "reporting/rabbitmq_log_handler.hpp"
#include "reporting/rabbitmq_sender.hpp"
#include "reporting/testsuite_logger.hpp"
#include "support/ports.hpp"
#include "support/rabbitmq_support.hpp"

#include <gtest/gtest.h>

#include "capture.hpp"

#include <unistd.h>

#include <functional>
#include <sstream>

namespace korvane::reporting {
namespace {

using Json = python_json::Json;
using korvane::testing::drain_messages;
using korvane::testing::closed_port;
using korvane::testing::drain_queue;

using test::lines_of;

// Publications leave on the outbox's thread: what a test reads of them is
// there once everything it posted is confirmed or given up.
std::vector<std::string> published_output() {
  // The flush has to come before the capture ends, because the outbox prints a publication's
  // outcome from its own thread. Ending the capture first would lose lines that arrive later and
  // let them spill into the test program's own output. The caller must have started a capture; 60
  // seconds is the limit of the wait.
  flush_broker_outbox(std::chrono::seconds(60));
  return lines_of(::testing::internal::GetCapturedStdout());
}

// "log_queue" is one fixed queue that other programs' tests may feed at the
// same time: this program only counts the records that carry its own token.
const std::string kToken = "tok" + std::to_string(::getpid());

// Returns this process's records in queue order and drops those of other programs. Reading empties
// the queue: the failure test counts one record in two consecutive cases, which holds only if the
// earlier read took its record away.
std::vector<std::string> own_log_records(int port) {
  std::vector<std::string> mine;
  for (auto& body : drain_queue(port, "log_queue")) {
    // The body is searched before it is moved out. Moving is fine here because the drained list is
    // a temporary that dies with the loop.
    if (body.find(kToken) != std::string::npos) mine.push_back(std::move(body));
  }
  return mine;
}

class BrokerTest : public ::testing::Test {
 protected:
  // Runs before each test, so settings that a previous test changed in the process environment are
  // put back before a sender or logger is created.
  void SetUp() override {
    port_ = korvane::testing::rabbitmq_test_port();
    korvane::testing::use_rabbitmq_fixture_env(port_);
  }
  // Zero until SetUp has obtained the broker's port.
  int port_ = 0;
};

TEST_F(BrokerTest, StatusMessageReachesTheUsersQueuePersistentWithExactBody) {
  // Messages left by an earlier run would break the exact count of two below, so the queue starts
  // out deleted.
  korvane::testing::delete_queue(port_, "alice");
  RabbitMQSender sender;
  ::testing::internal::CaptureStdout();
  // The two calls differ in what must survive into JSON: the step id "42" stays a string while 0
  // stays a number, and a missing screenshot path becomes null instead of being left out.
  sender.send_message_to_rabbitmq("42", "BAŞARILI", std::optional<std::string>("https://cdn/x.png"), "alice");
  sender.send_message_to_rabbitmq(0, "SUCCESS", std::nullopt, std::optional<std::string>("alice"));
  const auto out = published_output();

  const std::string first =
      R"({"stepId": "42", "status": "BA\u015eARILI", "sspath": "https://cdn/x.png", "username": "alice"})";
  const std::string second = R"({"stepId": 0, "status": "SUCCESS", "sspath": null, "username": "alice"})";
  ASSERT_EQ(out.size(), 2u);
  // The console line repeats the body exactly as sent, escapes included, whereas the arrow is
  // printed as plain UTF-8.
  EXPECT_EQ(out[0], "[x] Sent to 'test_status' → 'alice': " + first);
  EXPECT_EQ(out[1], "[x] Sent to 'test_status' → 'alice': " + second);

  const auto messages = drain_messages(port_, "alice");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].body, first);
  EXPECT_EQ(messages[1].body, second);
  for (const auto& m : messages) {
    EXPECT_EQ(m.exchange, "test_status");
    EXPECT_EQ(m.routing_key, "alice");
    // Delivery mode 2 is AMQP's persistent mode. The flags word below has just bit 12 set, the bit
    // that announces delivery mode, so a publisher that added a content type or headers would set
    // further bits and fail.
    EXPECT_EQ(m.delivery_mode, 2);
    // No content type, headers or any other property.
    EXPECT_EQ(m.properties_flags, 1u << 12);
  }
}

TEST_F(BrokerTest, LogRecordGoesToLogQueueThroughDefaultExchange) {
  RabbitMQSender sender;
  Json record = Json::object();
  record["level"] = "INFO";
  record["message"] = "Giriş yapıldı";
  record["token"] = kToken;
  ::testing::internal::CaptureStdout();
  sender.send_log(record);
  // A delivered log record prints nothing, unlike a status message. The call also waits for the
  // outbox, so the record is in the queue before it is read below.
  EXPECT_TRUE(published_output().empty());
  std::vector<AmqpMessage> messages;
  // Does the same token filtering as own_log_records but keeps the whole message, because the
  // exchange, routing key and delivery mode are checked too.
  for (auto& m : drain_messages(port_, "log_queue")) {
    if (m.body.find(kToken) != std::string::npos) messages.push_back(std::move(m));
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body,
            R"({"level": "INFO", "message": "Giri\u015f yap\u0131ld\u0131", "token": ")" + kToken + R"("})");
  EXPECT_EQ(messages[0].exchange, "");
  EXPECT_EQ(messages[0].routing_key, "log_queue");
  EXPECT_EQ(messages[0].delivery_mode, 2);
}

// One way for a publication to fail. The setup changes the environment or the broker just before
// the sender is created, and the expected fragment may stand anywhere in the status message's
// error line.
struct FailureCase {
  const char* name;
  std::function<void(int broker_port)> setup;
  // Left empty for the case in which the status message has no addressee.
  std::optional<std::string> username;
  const char* expected_fragment;
  bool log_fails;  // whether the broker itself is out of reach for send_log too
};

// Each failure prints exactly one line per call, publishes nothing and returns.
TEST_F(BrokerTest, FailuresPrintOneLinePerMessageAndNeverThrow) {
  // The setups are only stored here and run one at a time in the loop, after the fixture's
  // settings are restored, so the cases do not add up.
  const std::vector<FailureCase> cases = {
      {"broker down", [](int) { env::set("RABBITMQ_PORT", std::to_string(closed_port())); }, "carol", "connect", true},
      {"login refused", [](int) { env::set("RABBITMQ_PASSWORD", "not-the-secret-pw"); }, "carol", "login", true},
      {"no account", [](int) { env::unset("RABBITMQ_USERNAME"); }, "carol", "login", true},
      {"no host", [](int) { env::unset("RABBITMQ_HOST"); }, "carol", "RABBITMQ_HOST", true},
      {"no user name", [](int) {}, std::nullopt, "user name", false},
      {"queue declared otherwise",
       [](int p) {
         // The queue is removed and declared again as non-durable. RabbitMQ answers a later
         // declaration with different arguments with PRECONDITION_FAILED, which gives a failure of
         // this one queue while the broker stays reachable.
         korvane::testing::delete_queue(p, "dave");
         AmqpConnection c({"127.0.0.1", p, "guest", "guest", "/"});
         c.declare_queue("dave", /*durable=*/false, false, false);
       },
       "dave", "PRECONDITION_FAILED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's change; without it a wrong password, for instance, would still be
    // set when the next case runs.
    korvane::testing::use_rabbitmq_fixture_env(port_);
    c.setup(port_);
    RabbitMQSender sender;
    ::testing::internal::CaptureStdout();
    sender.send_message_to_rabbitmq("7", "ERROR", std::nullopt, c.username);
    sender.send_log(Json{{"level", "ERROR"}, {"token", kToken}});
    const auto out = published_output();
    // The status message fails in all the cases, the log record only when the broker is out of
    // reach. With no user name, for example, one line is printed and the log record arrives
    // silently; with the broker down there are two lines, in the order of the calls.
    ASSERT_EQ(out.size(), c.log_fails ? 2u : 1u);
    EXPECT_EQ(out[0].rfind("[!] RabbitMQ send error: ", 0), 0u) << out[0];
    EXPECT_NE(out[0].find(c.expected_fragment), std::string::npos) << out[0];
    if (c.log_fails) {
      EXPECT_EQ(out[1].rfind("[!] Failed to send log to RabbitMQ: ", 0), 0u) << out[1];
    }
    // An error text must not repeat the password, so every captured line is searched for the one
    // the login case sets.
    for (const auto& line : out) EXPECT_EQ(line.find("not-the-secret-pw"), std::string::npos) << line;
    korvane::testing::use_rabbitmq_fixture_env(port_);
    // The second half of the promise: a log record that printed an error is not in the queue, and
    // one that printed nothing is there once.
    EXPECT_EQ(own_log_records(port_).size(), c.log_fails ? 0u : 1u);
  }
  EXPECT_TRUE(drain_queue(port_, "carol").empty());
  // A leftover non-durable queue would make later status messages to this user fail in the same
  // way.
  korvane::testing::delete_queue(port_, "dave");
}

// Over TLS the broker's certificate is checked: trusted through
// RABBITMQ_CA_FILE the messages arrive; the fixture's own certificate is not
// in the system's store, so without the file nothing is sent.
TEST_F(BrokerTest, OverTlsTheBrokersCertificateIsChecked) {
  // The TLS listener has a port of its own; port_ remains the plain one, which the checks below
  // use to read the queue whatever the sender's TLS settings are.
  const int tls_port = korvane::testing::rabbitmq_tls_port();
  const struct {
    const char* name;
    int port;
    // The text is only a switch. When it is not empty, the real path comes from
    // rabbitmq_tls_ca_file(), not from this word.
    const char* ca_file;  // "" for the system's store
    bool delivered;
  } cases[] = {
      {"trusted through RABBITMQ_CA_FILE", tls_port, "fixture", true},
      {"only the system's store", tls_port, "", false},
      {"TLS to the plain listener", port_, "fixture", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvane::testing::delete_queue(port_, "erin");
    // Besides the port, this has to clear RABBITMQ_CA_FILE: the first case sets it, and the second
    // expects the certificate to be refused without it.
    korvane::testing::use_rabbitmq_fixture_env(port_);
    env::set("RABBITMQ_PORT", std::to_string(c.port));
    env::set("RABBITMQ_SSL", "true");
    if (*c.ca_file) env::set("RABBITMQ_CA_FILE", korvane::testing::rabbitmq_tls_ca_file());
    RabbitMQSender sender;
    ::testing::internal::CaptureStdout();
    sender.send_message_to_rabbitmq("9", "SUCCESS", std::nullopt, std::optional<std::string>("erin"));
    const auto out = published_output();
    ASSERT_EQ(out.size(), 1u);
    if (c.delivered) {
      EXPECT_EQ(out[0].rfind("[x] Sent to 'test_status' → 'erin': ", 0), 0u) << out[0];
    } else {
      // A refused certificate and a listener that does not speak TLS are both reported as failures
      // of the connect step, before any login.
      EXPECT_EQ(out[0].rfind("[!] RabbitMQ send error: connect: ", 0), 0u) << out[0];
    }
    EXPECT_EQ(drain_queue(port_, "erin").size(), c.delivered ? 1u : 0u);
  }
  korvane::testing::use_rabbitmq_fixture_env(port_);
  korvane::testing::delete_queue(port_, "erin");
}

Json parse(const std::string& text) { return Json::parse(text); }

TEST_F(BrokerTest, TestSuiteLoggerForwardsContextRecordsOfItsOwnTreeOnly) {
  ::testing::internal::CaptureStdout();
  auto& logger = configure_testsuite_logger();
  // The null suite id is deliberate input: it has to be forwarded as a null member, not dropped.
  ContextualLoggerAdapter run(logger, Json{{"username", "alice"}, {"testCaseId", 12}, {"testSuiteId", nullptr}});
  // The context's user name wins over the call's own.
  run.info("Adım başladı " + kToken, LogCall{Json{{"username", "mallory"}, {"note", "x"}}});
  logger.warning("no context " + kToken);
  // A child logger's record climbs to the handlers of "testsuite" and is forwarded; the next
  // line's logger lies outside that tree.
  logging::get_logger("testsuite.child").debug("child line " + kToken);
  logging::get_logger("business.cdn.cdn_service").error("not forwarded " + kToken);
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // Called inside the catch block, because the text of the exception being handled is added to
    // the message: the call passes only "failed", yet "boom" is expected in the record.
    run.exception("failed " + kToken);
  }
  const auto out = published_output();

  const auto bodies = own_log_records(port_);
  // Four of the five calls: the info, the warning, the child's debug line and the exception, in
  // that order. The business logger's record is the one left out.
  ASSERT_EQ(bodies.size(), 4u);
  const Json first = parse(bodies[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The list fixes the member order and shows that the call's own "note" is not forwarded.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "message", "logger", "timestamp", "platform", "username",
                                            "testCaseId", "testSuiteId"}));
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["logger"], "testsuite");
  EXPECT_EQ(first["platform"], "TEST_SUITE");
  EXPECT_EQ(first["username"], "alice");
  EXPECT_EQ(first["testCaseId"], 12);
  EXPECT_TRUE(first["testSuiteId"].is_null());
  // Searched in the raw body, since parsing has already turned the escapes back into letters.
  EXPECT_NE(bodies[0].find("Ad\\u0131m ba\\u015flad\\u0131"), std::string::npos);
  // "%(asctime)s - %(levelname)s - %(message)s"
  const std::string message = first["message"];
  EXPECT_NE(message.find(" - INFO - Adım başladı " + kToken), std::string::npos) << message;
  // The time differs on each run, but its text has a fixed width of 23 characters, so comparing
  // lengths proves that nothing else surrounds the expected parts.
  EXPECT_EQ(message.size(), std::string("2024-01-01 00:00:00,000 - INFO - Adım başladı " + kToken).size());

  const Json second = parse(bodies[1]);
  EXPECT_EQ(second["level"], "WARNING");
  // A record logged without the adapter has no context, and its three context members read as
  // null.
  EXPECT_TRUE(second["username"].is_null());
  EXPECT_TRUE(second["testCaseId"].is_null());
  EXPECT_TRUE(second["testSuiteId"].is_null());

  const Json third = parse(bodies[2]);
  EXPECT_EQ(third["logger"], "testsuite.child");
  EXPECT_EQ(third["level"], "DEBUG");

  const Json fourth = parse(bodies[3]);
  EXPECT_EQ(fourth["level"], "ERROR");
  EXPECT_NE(fourth["message"].get<std::string>().find("boom"), std::string::npos);

  // The console handler wrote the same records to standard output.
  int console_lines = 0;
  // Adds one for each line that has the separator of the console format. The check below is a
  // lower bound, so further lines with that separator do no harm.
  for (const auto& line : out) console_lines += line.find(" - ") != std::string::npos;
  EXPECT_GE(console_lines, 4);
}

TEST_F(BrokerTest, DeadBrokerCostsOneLinePerForwardedRecordAndTheCallerGoesOn) {
  // Set after SetUp has restored the fixture's port and before the logger is configured, so both
  // records are aimed at a port where nothing listens.
  env::set("RABBITMQ_PORT", std::to_string(closed_port()));
  auto& logger = configure_testsuite_logger();
  ::testing::internal::CaptureStdout();
  logger.info("one");
  logger.info("two");
  const auto out = published_output();
  int failures = 0;
  // Failure lines are picked out by their prefix because the console handler writes the records
  // themselves to the same stream, which makes the total number of lines unsuitable.
  for (const auto& line : out) failures += line.rfind("[!] Failed to send log to RabbitMQ: ", 0) == 0;
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace korvane::reporting
