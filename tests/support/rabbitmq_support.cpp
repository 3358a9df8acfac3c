#include "support/rabbitmq_support.hpp"

#include "common/env.hpp"
#include "reporting/broker_links.hpp"
#include "reporting/broker_outbox.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvane::testing {
namespace {

reporting::AmqpCredentials guest(int port) {
  return reporting::AmqpCredentials{"127.0.0.1", port, "guest", "guest", "/"};
}

bool is_not_found(const reporting::AmqpError& e) {
  return std::string(e.what()).find("NOT_FOUND") != std::string::npos;
}

}  // namespace

namespace {

// A line of the fixture's state in <build dir>/rabbitmq.
std::string fixture_value(const std::string& name) {
  const auto build_dir = env::get("KORVANE_BUILD_DIR");
  if (!build_dir) throw std::runtime_error("KORVANE_BUILD_DIR is not set (run the test through ctest)");
  const std::string path = *build_dir + "/rabbitmq/" + name;
  std::ifstream in(path);
  std::string value;
  if (!std::getline(in, value) || value.empty()) {
    throw std::runtime_error("no fixture broker: " + path + " is missing (the test needs FIXTURES rabbitmq)");
  }
  return value;
}

}  // namespace

int rabbitmq_test_port() { return std::stoi(fixture_value("port")); }

int rabbitmq_tls_port() { return std::stoi(fixture_value("tls_port")); }

std::string rabbitmq_tls_ca_file() { return fixture_value("tls_ca"); }

void use_rabbitmq_fixture_env(int port) {
  env::set("RABBITMQ_HOST", "127.0.0.1");
  env::set("RABBITMQ_PORT", std::to_string(port));
  env::unset("RABBITMQ_SSL");
  env::unset("RABBITMQ_CA_FILE");
  env::set("RABBITMQ_USERNAME", "guest");
  env::set("RABBITMQ_PASSWORD", "guest");
}

std::vector<reporting::AmqpMessage> drain_messages(int port, const std::string& queue) {
  // What this process posted is in the queue once the broker confirmed it;
  // for other processes' messages the queue must stay empty for a quiet while.
  using namespace std::chrono_literals;
  reporting::flush_broker_outbox(30s);
  std::vector<reporting::AmqpMessage> out;
  try {
    reporting::AmqpConnection connection(guest(port));
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < 250ms) {
      bool got = false;
      while (auto message = connection.get(queue)) {
        out.push_back(std::move(*message));
        got = true;
      }
      if (got) quiet_since = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(25ms);
    }
  } catch (const reporting::AmqpError& e) {
    if (!is_not_found(e)) throw;
  }
  return out;
}

std::vector<std::string> drain_queue(int port, const std::string& queue) {
  std::vector<std::string> bodies;
  for (auto& message : drain_messages(port, queue)) bodies.push_back(std::move(message.body));
  return bodies;
}

void delete_queue(int port, const std::string& queue) {
  // What this process posted before goes first, and with the queue.
  reporting::flush_broker_outbox(std::chrono::seconds(30));
  reporting::AmqpConnection connection(guest(port));
  connection.delete_queue(queue);  // deleting a missing queue succeeds
  // A kept connection declares its queues again only every few seconds, so
  // the next message would go to the deleted queue's name and be dropped; a
  // fresh connection declares it first.
  reporting::renew_broker_outbox_connections();
}

void set_rabbitmq_running(bool running) {
  const auto source_dir = env::get("KORVANE_SOURCE_DIR");
  const auto build_dir = env::get("KORVANE_BUILD_DIR");
  if (!source_dir || !build_dir) throw std::runtime_error("KORVANE_SOURCE_DIR and KORVANE_BUILD_DIR must be set");
  const std::string command = "'" + *source_dir + "/tests/fixtures/rabbitmq/app.sh' '" + *build_dir + "' " +
                              (running ? "start" : "stop");
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace korvane::testing
