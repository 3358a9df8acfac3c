#pragma once
// Kept broker connections for the publisher: one connection and channel per
// publishing thread and broker account, opened on first use and reused by
// every later message of that thread (status messages and forwarded log
// records alike, so a thread's messages reach the broker in the order it sent
// them). Declarations are made once per connection and renewed after two
// seconds, so a queue deleted behind the connection's back is back within
// that time (messages routed meanwhile reach no queue, as with any deleted
// queue).
//
// Before each message the kept connection is checked without waiting (one
// poll): a broker that closed it (shut down, restarted) or a broken socket
// makes it be replaced before it can swallow a message. A message that fails
// on a kept connection is tried once more on a fresh one; a message that
// fails on a fresh connection is given up (the caller prints its failure
// line). A broker that stays down therefore costs one connection attempt per
// message, as before.
//
// Connections left unused for the idle time (KORVANE_BROKER_IDLE_SECONDS,
// default 30) are closed by a background sweeper; a thread's connections are
// also closed when the thread ends.

#include "reporting/amqp_connection.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace korvane::reporting {

/// What a message may do on the thread's kept connection.
class BrokerChannel {
 public:
  virtual ~BrokerChannel() = default;
  /// Declares the exchange unless this connection did so lately.
  virtual void declare_exchange(const std::string& name, const std::string& type, bool durable) = 0;
  /// Declares the queue (durable, not exclusive, not auto-delete) unless this connection did so lately.
  virtual void declare_queue(const std::string& name) = 0;
  /// Binds unless this connection did so lately.
  virtual void bind_queue(const std::string& queue, const std::string& exchange, const std::string& routing_key) = 0;
  /// Publishes persistently; returns the publication's delivery tag.
  virtual std::uint64_t publish(const std::string& exchange, const std::string& routing_key,
                                const std::string& body) = 0;
  /// Waits until the broker has confirmed every publication so far (the
  /// channel is in confirm mode); AmqpError when it does not. A broker that
  /// is alive but slow to confirm (its disk busy) is waited for up to six
  /// method time-outs: what it holds would arrive twice if sent again. One
  /// that is gone is noticed by TCP keepalive within seconds.
  virtual void confirm() = 0;
  /// Whether the broker confirmed the publication with this tag; still
  /// answers after a failure of this connection, until the next send.
  virtual bool confirmed(std::uint64_t tag) const = 0;
};

/// A new connection to the broker could not be opened (refused, unreachable,
/// login refused): a message that met it never reached the broker.
class BrokerUnreachable : public AmqpError {
 public:
  using AmqpError::AmqpError;
};

/// Runs `send` on the calling thread's connection to `broker`, reopening once
/// as described above. Throws the last AmqpError (BrokerUnreachable when no
/// connection could be opened; or whatever `send` threw that is no broker
/// failure) when the message is given up.
void send_on_thread_connection(const AmqpCredentials& broker, const AmqpTimeouts& timeouts,
                               const std::function<void(BrokerChannel&)>& send);

/// The idle time after which kept connections are closed.
std::chrono::milliseconds broker_idle_time();

/// Number of kept connections now open in the process (tests, diagnostics).
std::size_t open_broker_connections();

/// Closes the calling thread's kept connections now (tests).
void close_thread_broker_connections();

}  // namespace korvane::reporting
