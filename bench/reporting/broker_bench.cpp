// Status-message publishing throughput: the publisher's way
// (the thread's kept connection, declarations once, a poll of the socket before
// each message) against the floor of one reused connection publishing the same
// bodies without waiting for anything, and, for reference, a connection per
// message (the old way). Reports messages per second of each and the ratio
// to the floor (target: at least 0.5), all measured in the same run.
//
// Usage: reporting_broker_bench [messages]
// Uses the broker in RABBITMQ_HOST / RABBITMQ_PORT / RABBITMQ_USERNAME /
// RABBITMQ_PASSWORD when RABBITMQ_PORT is set; otherwise starts a private one
// with the test fixture's scripts (and stops it afterwards).

#include "common/env.hpp"
#include "common/python_json.hpp"
#include "reporting/amqp_connection.hpp"
#include "reporting/broker_links.hpp"
#include "reporting/rabbitmq_sender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using korvane::reporting::AmqpConnection;
using korvane::reporting::AmqpCredentials;
using korvane::reporting::RabbitMQSender;

const std::string kUser = "bench_user";

double per_second(int n, std::chrono::steady_clock::duration d) {
  return n / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  fs::path fixture_dir;
  if (!korvane::env::get("RABBITMQ_PORT")) {
    fixture_dir = fs::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()));
    fs::create_directories(fixture_dir);
    const std::string start = std::string(KORVANE_FIXTURE_DIR) + "/start.sh " + fixture_dir.string();
    if (std::system(start.c_str()) != 0) {
      std::fprintf(stderr, "cannot start a broker\n");
      return 1;
    }
    std::ifstream port_file(fixture_dir / "rabbitmq" / "port");
    int port = 0;
    port_file >> port;
    korvane::env::set("RABBITMQ_HOST", "127.0.0.1");
    korvane::env::set("RABBITMQ_PORT", std::to_string(port));
    korvane::env::set("RABBITMQ_USERNAME", "guest");
    korvane::env::set("RABBITMQ_PASSWORD", "guest");
  }

  RabbitMQSender sender;
  const AmqpCredentials credentials{*sender.hostname(), sender.port(), korvane::env::get_or("RABBITMQ_USERNAME", ""),
                                    korvane::env::get_or("RABBITMQ_PASSWORD", ""), "/"};

  const auto body_of = [](int i) {
    return korvane::python_json::dumps(RabbitMQSender::status_message(std::to_string(i), "SUCCESS", std::nullopt, kUser));
  };

  // The publisher. Its "[x] Sent" lines go to /dev/null.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::close(devnull);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) sender.send_message_to_rabbitmq(std::to_string(i), "SUCCESS", std::nullopt, kUser);
  // Until the broker has taken everything, as for the floor below: closing
  // waits for the broker to read what was written.
  korvane::reporting::close_thread_broker_connections();
  const auto kept = std::chrono::steady_clock::now() - t0;
  // Each way starts with an empty queue: a long one slows the broker down.
  const auto empty_queue = [&] { AmqpConnection(credentials).delete_queue(kUser); };
  empty_queue();

  // For reference, the old way: a connection, declarations and a close per message.
  const int old_messages = std::max(1, messages / 10);
  const auto t2 = std::chrono::steady_clock::now();
  for (int i = 0; i < old_messages; ++i) {
    AmqpConnection connection(credentials);
    connection.declare_exchange("test_status", "direct", true);
    connection.declare_queue(kUser, true, false, false);
    connection.bind_queue(kUser, "test_status", kUser);
    connection.publish("test_status", kUser, body_of(i), 2);
  }
  const auto per_message = std::chrono::steady_clock::now() - t2;
  empty_queue();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);

  // The floor: one connection, declared once, the same bodies, nothing else.
  const auto t1 = std::chrono::steady_clock::now();
  {
    AmqpConnection connection(credentials);
    connection.declare_exchange("test_status", "direct", true);
    connection.declare_queue(kUser, true, false, false);
    connection.bind_queue(kUser, "test_status", kUser);
    for (int i = 0; i < messages; ++i) connection.publish("test_status", kUser, body_of(i), 2);
  }
  const auto reused = std::chrono::steady_clock::now() - t1;

  {
    AmqpConnection connection(credentials);
    connection.delete_queue(kUser);
  }
  if (!fixture_dir.empty()) {
    const std::string stop = std::string(KORVANE_FIXTURE_DIR) + "/stop.sh " + fixture_dir.string() + " >/dev/null";
    std::system(stop.c_str());
    fs::remove_all(fixture_dir);
  }

  const double a = per_second(messages, kept);
  const double b = per_second(messages, reused);
  const double c = per_second(old_messages, per_message);
  std::fprintf(stderr, "messages: %d (connection per message: %d)\n", messages, old_messages);
  std::fprintf(stderr, "publisher (kept connection): %.0f msg/s\n", a);
  std::fprintf(stderr, "floor (one reused connection, bare publish): %.0f msg/s\n", b);
  std::fprintf(stderr, "connection per message (old way): %.0f msg/s\n", c);
  std::fprintf(stderr, "ratio publisher / floor: %.2f (target >= 0.5: %s)\n", a / b, a / b >= 0.5 ? "met" : "NOT met");
  return 0;
}
