// Broker publishing, two measures in one run.
//
// 1. Throughput: the publisher's way (the outbox's thread, its kept
//    connection, declarations once, a poll of the socket before each batch,
//    publisher confirms), timed until the broker has confirmed every message,
//    against the floor of one reused connection publishing the same bodies
//    without waiting for anything, and, for reference, a connection per
//    message (the old way). Target: the publisher at least 0.8 of the floor.
// 2. A black-holed broker: a run of 20 steps (each 50 ms of step work standing
//    in for the browser, one status message and five forwarded log records
//    through the real sender and logging path), once with the healthy broker
//    and once with the broker address on a loopback port whose accept queue
//    is full, so every connect hangs until its time-out. Target: the run with
//    the black hole at most 1.2 times as long.
//
// Usage: reporting_broker_bench [messages]
// Uses the broker in RABBITMQ_HOST / RABBITMQ_PORT / RABBITMQ_USERNAME /
// RABBITMQ_PASSWORD when RABBITMQ_PORT is set; otherwise starts a private one
// with the test fixture's scripts (and stops it afterwards).

#include "common/env.hpp"
#include "common/python_json.hpp"
#include "reporting/amqp_connection.hpp"
#include "reporting/broker_links.hpp"
#include "reporting/broker_outbox.hpp"
#include "reporting/logger_adapter.hpp"
#include "reporting/rabbitmq_sender.hpp"
#include "reporting/testsuite_logger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvane::reporting::AmqpConnection;
using korvane::reporting::AmqpCredentials;
using korvane::reporting::RabbitMQSender;

const std::string kUser = "bench_user";

double per_second(int n, std::chrono::steady_clock::duration d) {
  return n / std::chrono::duration<double>(d).count();
}

// A loopback port that takes no connection: its accept queue is full and
// nobody accepts, so the kernel drops every further handshake and a connect
// waits for its time-out, as with a firewall that drops packets.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~BlackHole() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Sends standard output and standard error to /dev/null while it lives.
class Silenced {
 public:
  Silenced() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) saved_.push_back(::dup(fd));
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  ~Silenced() {
    std::fflush(nullptr);
    ::dup2(saved_[0], 1);
    ::dup2(saved_[1], 2);
    for (int fd : saved_) ::close(fd);
  }

 private:
  std::vector<int> saved_;
};

// 20 steps as a run makes them: work, a status message, forwarded log lines.
double step_run_seconds() {
  Silenced quiet;
  RabbitMQSender sender;
  auto& logger = korvane::reporting::configure_testsuite_logger();
  korvane::reporting::ContextualLoggerAdapter run(logger, korvane::python_json::Json{{"username", kUser}});
  const auto t0 = std::chrono::steady_clock::now();
  for (int step = 0; step < 20; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int line = 0; line < 5; ++line) run.info("Adım " + std::to_string(step) + " satır " + std::to_string(line));
    sender.send_message_to_rabbitmq(std::to_string(step), "SUCCESS", std::nullopt, kUser);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
  // Until the broker has confirmed everything (the floor below only waits
  // for the broker to read what was written).
  korvane::reporting::flush_broker_outbox(std::chrono::minutes(5));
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

  const double healthy_run = step_run_seconds();
  {
    BlackHole hole;
    korvane::env::set("RABBITMQ_PORT", std::to_string(hole.port()));
    const double black_holed_run = step_run_seconds();
    std::fprintf(stderr, "20-step run, healthy broker: %.3f s\n", healthy_run);
    std::fprintf(stderr, "20-step run, black-holed broker: %.3f s\n", black_holed_run);
    std::fprintf(stderr, "ratio black-holed / healthy: %.2f (target <= 1.2: %s)\n", black_holed_run / healthy_run,
                 black_holed_run / healthy_run <= 1.2 ? "met" : "NOT met");
    // What the black hole still holds is given up at exit, as the agent does.
    korvane::reporting::flush_broker_outbox(std::chrono::seconds(1));
  }

  const double a = per_second(messages, kept);
  const double b = per_second(messages, reused);
  const double c = per_second(old_messages, per_message);
  std::fprintf(stderr, "messages: %d (connection per message: %d)\n", messages, old_messages);
  std::fprintf(stderr, "publisher (kept connection): %.0f msg/s\n", a);
  std::fprintf(stderr, "floor (one reused connection, bare publish): %.0f msg/s\n", b);
  std::fprintf(stderr, "connection per message (old way): %.0f msg/s\n", c);
  std::fprintf(stderr, "ratio publisher / floor: %.2f (target >= 0.8: %s)\n", a / b, a / b >= 0.8 ? "met" : "NOT met");
  return 0;
}
