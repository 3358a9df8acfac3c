#pragma once
// The broker publisher: step status messages to the "test_status" exchange,
// addressed to the run's user, and forwarded log records to "log_queue".
//
// Fire and forget: every call hands its message to the broker outbox
// (broker_outbox.hpp), whose publisher thread publishes it persistently,
// confirmed, over its kept connection (broker_links.hpp), declaring what it
// publishes to once per connection. The sent line is printed once the broker
// confirmed the message; any failure is printed and the message dropped. No
// call ever throws or waits for the broker, so a dead or silent broker never
// stops or slows a step.
//
// The broker account comes from the environment only and is never printed.

#include "common/python_json.hpp"
#include "reporting/amqp_connection.hpp"
#include "reporting/ilog_sender.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::reporting {

using Json = python_json::Json;

class RabbitMQSender : public ILogSender {
 public:
  static constexpr std::string_view EXCHANGE_NAME = "test_status";
  static constexpr std::string_view EXCHANGE_TYPE = "direct";
  static constexpr std::string_view LOG_QUEUE_NAME = "log_queue";

  /// Reads RABBITMQ_HOST, RABBITMQ_PORT (default 5672), RABBITMQ_USERNAME and
  /// RABBITMQ_PASSWORD. The first construction in the process loads the
  /// ".env" file named after ENV ("dev" when unset) from the working
  /// directory, keeping variables that are already set.
  /// Throws std::invalid_argument when RABBITMQ_PORT is not a whole number.
  RabbitMQSender();

  /// Publishes {"stepId", "status", "sspath", "username"} to "test_status"
  /// with the user name as routing key, after declaring the exchange and the
  /// user's durable queue bound to it. Prints the sent message or the error.
  void send_message_to_rabbitmq(const Json& step_id, const std::string& status_message,
                                const std::optional<std::string>& sspath,
                                const std::optional<std::string>& username) noexcept;

  /// Publishes one log record (JSON text of the mapping) to "log_queue"
  /// through the default exchange. Prints only on failure.
  void send_log(const Json& log_message) noexcept override;

  const std::optional<std::string>& hostname() const { return hostname_; }
  int port() const { return port_; }
  const std::optional<std::string>& username() const { return username_; }

  void set_timeouts(const AmqpTimeouts& timeouts) { timeouts_ = timeouts; }

  /// The status message body as it is published (exposed for tests and the bench).
  static Json status_message(const Json& step_id, const std::string& status,
                             const std::optional<std::string>& sspath, const std::optional<std::string>& username);

 private:
  AmqpCredentials credentials() const;

  std::optional<std::string> hostname_;
  int port_ = 5672;
  bool tls_ = false;      // RABBITMQ_SSL, or the TLS port
  std::string ca_file_;   // RABBITMQ_CA_FILE: roots to trust instead of the system's
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  AmqpTimeouts timeouts_;
};

/// Loads the broker publisher's ".env" file once per process (what the first
/// RabbitMQSender construction does); later calls do nothing.
void load_broker_env_file();

/// The step runtime's reduced status publisher: {"stepId", "status"} through
/// the default exchange with routing key "test_status", persistent, declaring
/// nothing. Prints what it sent or why it failed; never throws.
void send_reduced_status_message(const Json& step_id, const Json& status_message,
                                 const AmqpCredentials& broker) noexcept;
/// Its broker: "localhost" at the standard port, with the deployment's broker
/// account (RABBITMQ_USERNAME, RABBITMQ_PASSWORD; empty when unset).
AmqpCredentials local_broker_credentials();

/// Parses RABBITMQ_PORT text: decimal, surrounding blanks ignored, an optional sign.
/// Throws std::invalid_argument otherwise.
int parse_port(const std::string& text);

}  // namespace korvane::reporting
