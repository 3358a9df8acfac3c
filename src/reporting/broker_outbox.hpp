#pragma once
// Broker publications leave the step's thread. A broker that drops packets
// (a firewall, a dead VPN) used to make every status message and forwarded
// log line wait for a connect time-out on the thread that sent it, under the
// logging lock, so every run slowed by seconds per line.
//
// Now each message goes into one bounded per-process outbox and one
// publisher thread sends them, in the order they were posted (so a run's
// messages keep their order), in batches over its kept connection (see
// broker_links.hpp) with publisher confirms: a message written into a
// connection that then dies is sent again on a fresh one or reported, never
// taken for sent. After a connection that could not be opened, the publisher
// waits a little before trying that broker again (messages meanwhile wait
// for that attempt), so an unreachable broker costs one attempt per few
// seconds. Every message is either confirmed (its "sent" line, if any, is
// printed then) or given up with its failure line.

#include "reporting/amqp_connection.hpp"
#include "reporting/broker_links.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace korvane::reporting {

struct OutboxMessage {
  AmqpCredentials broker;
  AmqpTimeouts timeouts;
  /// The declarations the message needs, made on the publisher's connection.
  std::function<void(BrokerChannel&)> declare;
  std::string exchange;
  std::string routing_key;
  std::string body;
  /// Printed once the broker confirmed the message; empty prints nothing.
  std::string sent_line;
  /// Printed with the reason when the message is given up.
  std::string failure_prefix;
};

/// Hands the message to the publisher; never blocks on the broker. A full
/// outbox gives the message up at once with its failure line.
void post_to_broker(OutboxMessage message) noexcept;

/// Waits until every message posted before the call is confirmed or given
/// up, at most `limit`. Returns how many of them are still waiting.
std::size_t flush_broker_outbox(std::chrono::milliseconds limit);

/// Makes the publisher open new connections for its next messages, which
/// declare everything again (for tests that delete a queue behind its back).
void renew_broker_outbox_connections();

/// How many messages the outbox holds at most.
inline constexpr std::size_t kBrokerOutboxCapacity = 10'000;

}  // namespace korvane::reporting
