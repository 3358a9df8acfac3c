/*
 * Turns step statuses and log records into JSON text and passes them to a broker by two routes.
 * RabbitMQSender reads its settings at construction, checks them in credentials() at send time and
 * hands a request to post_to_broker, while send_reduced_status_message opens its own
 * AmqpConnection and publishes on the calling thread. Both routes catch exceptions and print them,
 * which lets the send functions be noexcept. The environment file must be loaded before a variable
 * is read, so the constructor and local_broker_credentials() both start with
 * load_broker_env_file().
 */
#include "reporting/rabbitmq_sender.hpp"

#include "common/dotenv.hpp"
#include "common/env.hpp"
#include "reporting/broker_links.hpp"
#include "reporting/broker_outbox.hpp"
#include "reporting/console.hpp"

#include <cctype>
#include <charconv>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace korvane::reporting {
namespace {

std::string error_text(const std::exception& e) { return e.what(); }

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, so the byte goes through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

constexpr int kTlsPort = 5671;  // AMQP over TLS

}  // namespace

void load_broker_env_file() {
  static std::once_flag once;
  // If the load throws, call_once leaves the flag unset: the exception reaches the caller and the
  // next call tries again.
  std::call_once(once, [] {
    const std::string name = env::get_or("ENV", "dev") + ".env";
    std::error_code ec;
    if (std::filesystem::is_regular_file(name, ec)) dotenv::load(name);
  });
}

int parse_port(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // digits is a view into trimmed, which therefore has to outlive it. from_chars accepts no
  // leading plus sign, so the sign is taken off here and applied at the end.
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Rejects blank text, a lone sign, a number too long for long long, and trailing characters:
  // 5671x stops at x, so end falls short of the text's end. The upper bound refuses 2147483648,
  // which an int cannot hold.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      value > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("RABBITMQ_PORT is not a whole number: " + python_json::repr_str(text));
  }
  return static_cast<int>(negative ? -value : value);
}

RabbitMQSender::RabbitMQSender() {
  load_broker_env_file();
  hostname_ = env::get("RABBITMQ_HOST");
  if (const auto port = env::get("RABBITMQ_PORT")) port_ = parse_port(*port);
  username_ = env::get("RABBITMQ_USERNAME");
  password_ = env::get("RABBITMQ_PASSWORD");
  // TLS when asked for, or on the broker's TLS port unless turned off.
  const std::string ssl = lower(env::get_or("RABBITMQ_SSL", ""));
  // Port 5671 with RABBITMQ_SSL unset turns TLS on; the same port with a value such as no leaves
  // it off, because ssl is then not empty. Port 5672 needs true, 1 or yes, in upper or lower case.
  tls_ = ssl == "true" || ssl == "1" || ssl == "yes" || (port_ == kTlsPort && ssl.empty());
  ca_file_ = env::get_or("RABBITMQ_CA_FILE", "");
}

AmqpCredentials RabbitMQSender::credentials() const {
  // Checked at send time rather than in the constructor, so a sender can be built without broker
  // settings; the calling send method catches and prints the AmqpError.
  if (!hostname_) throw AmqpError("connect: RABBITMQ_HOST is not set");
  if (!username_ || !password_) {
    throw AmqpError("login: no broker account configured (RABBITMQ_USERNAME, RABBITMQ_PASSWORD)");
  }
  return AmqpCredentials{*hostname_, port_, *username_, *password_, "/", tls_, ca_file_};
}

Json RabbitMQSender::status_message(const Json& step_id, const std::string& status,
                                    const std::optional<std::string>& sspath,
                                    const std::optional<std::string>& username) {
  Json message = Json::object();
  message["stepId"] = step_id;
  message["status"] = status;
  message["sspath"] = sspath ? Json(*sspath) : Json(nullptr);
  message["username"] = username ? Json(*username) : Json(nullptr);
  return message;
}

void RabbitMQSender::send_message_to_rabbitmq(const Json& step_id, const std::string& status_message,
                                              const std::optional<std::string>& sspath,
                                              const std::optional<std::string>& username) noexcept {
  try {
    // The class name is needed because the parameter status_message hides the static method.
    const std::string body = python_json::dumps(RabbitMQSender::status_message(step_id, status_message, sspath, username));
    // An empty name would make the broker invent a fresh queue per message.
    if (!username || username->empty()) throw AmqpError("queue.declare: the run has no user name");
    const std::string exchange(EXCHANGE_NAME);
    const std::string user = *username;
    post_to_broker({.broker = credentials(),
                    .timeouts = timeouts_,
                    .declare =
                        [exchange, user](BrokerChannel& channel) {
                          // Runs on the outbox's publisher thread, possibly after this method has
                          // returned, hence the captured copies of exchange and user. The binding
                          // comes last because AMQP refuses to bind a queue or exchange that does
                          // not exist yet.
                          channel.declare_exchange(exchange, std::string(EXCHANGE_TYPE), true);
                          channel.declare_queue(user);
                          channel.bind_queue(user, exchange, user);
                        },
                    .exchange = exchange,
                    .routing_key = user,
                    .body = body,
                    .sent_line = "[x] Sent to 'test_status' → '" + user + "': " + body,
                    .failure_prefix = "[!] RabbitMQ send error: "});
  } catch (const std::exception& e) {
    print_line("[!] RabbitMQ send error: " + error_text(e));
  } catch (...) {
    print_line("[!] RabbitMQ send error: unknown error");
  }
}

void RabbitMQSender::send_log(const Json& log_message) noexcept {
  try {
    const std::string body = python_json::dumps(log_message);
    const std::string queue(LOG_QUEUE_NAME);
    // The default exchange routes by queue name, so declaring the queue is enough and no binding
    // is made.
    post_to_broker({.broker = credentials(),
                    .timeouts = timeouts_,
                    .declare = [queue](BrokerChannel& channel) { channel.declare_queue(queue); },
                    .exchange = "",
                    .routing_key = queue,
                    .body = body,
                    .sent_line = "",
                    .failure_prefix = "[!] Failed to send log to RabbitMQ: "});
  } catch (const std::exception& e) {
    print_line("[!] Failed to send log to RabbitMQ: " + error_text(e));
  } catch (...) {
    print_line("[!] Failed to send log to RabbitMQ: unknown error");
  }
}

AmqpCredentials local_broker_credentials() {
  load_broker_env_file();
  // No account of its own: a built-in guest login would be a password in the code.
  return AmqpCredentials{"localhost", 5672, env::get_or("RABBITMQ_USERNAME", ""), env::get_or("RABBITMQ_PASSWORD", ""),
                         "/"};
}

void send_reduced_status_message(const Json& step_id, const Json& status_message,
                                 const AmqpCredentials& broker) noexcept {
  try {
    Json message = Json::object();
    message["stepId"] = step_id;
    message["status"] = status_message;
    const std::string body = python_json::dumps(message);
    AmqpConnection connection(broker);
    // EXCHANGE_NAME serves as the routing key here: through the default exchange it addresses a
    // queue of that name, not the exchange.
    connection.publish("", std::string(RabbitMQSender::EXCHANGE_NAME), body, 2);
    print_line("Sent message to RabbitMQ: " + body);
  } catch (const std::exception& e) {
    print_line("Failed to send message to RabbitMQ: " + error_text(e));
  } catch (...) {
    print_line("Failed to send message to RabbitMQ: unknown error");
  }
}

}  // namespace korvane::reporting
