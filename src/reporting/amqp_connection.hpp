#pragma once
// One AMQP 0-9-1 connection with one channel, over rabbitmq-c. The broker
// publisher keeps one per publishing thread (see broker_links.hpp); tests and
// tools open short-lived ones. Not thread-safe: one thread at a time. Every
// failure throws AmqpError whose text names the phase that broke ("connect",
// "login", "queue.declare" ...), so a printed send error says where it failed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

// rabbitmq-c's connection type, declared here so its header stays private.
struct amqp_connection_state_t_;

namespace korvane::reporting {

class AmqpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AmqpTimeouts {
  /// TCP connect.
  std::chrono::milliseconds connect{5'000};
  /// Protocol handshake and login.
  std::chrono::milliseconds handshake{5'000};
  /// Each synchronous method (channel.open, declarations, close).
  std::chrono::milliseconds rpc{10'000};
};

struct AmqpCredentials {
  std::string host;
  int port = 5672;
  std::string username;
  std::string password;
  std::string vhost = "/";
  /// TLS, the broker's certificate and name checked against the system's
  /// trusted roots, or only against those in `ca_file` (PEM) when it is set.
  bool tls = false;
  std::string ca_file;

  friend bool operator==(const AmqpCredentials&, const AmqpCredentials&) = default;
};

/// A message taken from a queue with basic.get.
struct AmqpMessage {
  std::string body;
  std::string exchange;
  std::string routing_key;
  /// 0 when the publisher set no delivery mode.
  int delivery_mode = 0;
  /// The raw basic-properties flag bits the publisher set.
  unsigned properties_flags = 0;
};

class AmqpConnection {
 public:
  /// Connects, logs in (PLAIN) and opens channel 1.
  AmqpConnection(const AmqpCredentials& credentials, const AmqpTimeouts& timeouts = {});
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  void declare_exchange(const std::string& name, const std::string& type, bool durable);
  void declare_queue(const std::string& name, bool durable, bool exclusive, bool auto_delete);
  void bind_queue(const std::string& queue, const std::string& exchange, const std::string& routing_key);
  void delete_queue(const std::string& name);
  /// Puts the channel in confirm mode: the broker then confirms every
  /// publication, and wait_for_confirms() tells when it has taken them all.
  void select_confirms();
  /// Waits until the broker has confirmed every publication since
  /// select_confirms(); AmqpError when it refuses one (basic.nack), closes
  /// the channel or stays silent past `limit`.
  void wait_for_confirms(std::chrono::milliseconds limit);
  /// Publishes with no properties other than the delivery mode (when given).
  /// Returns the publication's delivery tag in confirm mode, 0 otherwise.
  std::uint64_t publish(const std::string& exchange, const std::string& routing_key, const std::string& body,
                        std::optional<int> delivery_mode);
  /// Whether the broker confirmed the publication with this delivery tag.
  /// Still answers after a failure has closed the connection, so a sender can
  /// tell what the broker took before it went away.
  bool is_confirmed(std::uint64_t tag) const { return tag != 0 && (tag <= confirmed_ || confirmed_ahead_.contains(tag)); }
  /// False when the connection can no longer take a message: the broker
  /// closed it (it shuts down or restarts), the stream ended or broke. One
  /// poll, no traffic.
  bool is_usable() const;

  /// basic.get with automatic acknowledgement; nothing when the queue is empty.
  std::optional<AmqpMessage> get(const std::string& queue);

  bool is_open() const { return state_ != nullptr; }
  /// Closes channel and connection; errors while closing are swallowed.
  void close() noexcept;
  /// Drops a connection known to be dead: the socket is closed without the
  /// closing handshake, which a broker that is going away may never answer.
  void abandon() noexcept;

 private:
  void check_reply(const char* phase);
  [[noreturn]] void fail(const std::string& phase, const std::string& reason);

  ::amqp_connection_state_t_* state_ = nullptr;
  bool channel_open_ = false;
  bool confirms_ = false;
  std::uint64_t published_ = 0;   // delivery tags handed out in confirm mode
  std::uint64_t confirmed_ = 0;   // every tag up to this one is confirmed
  std::set<std::uint64_t> confirmed_ahead_;  // single confirmations past confirmed_
};

}  // namespace korvane::reporting
