/*
 * Holds one rabbitmq-c connection with a single channel, number 1, and uses it to declare
 * exchanges and queues, publish with optional broker confirms, and fetch messages one at a time.
 * The constructor goes all the way from socket to open channel, so an object that exists has
 * logged in. Once connected, a failed broker operation goes through fail(), which destroys the
 * connection and throws; after that state_ is null and operations throw "connection closed".
 * Publishing gets no direct answer: select_confirms() starts the counting, publish() hands out
 * numbers, and wait_for_confirms() reads acknowledgements until they catch up.
 */
#include "reporting/amqp_connection.hpp"

// rabbitmq-c 0.12 moved its headers under rabbitmq-c/ (vcpkg, Homebrew);
// Debian's 0.11 has only the old names.
#if __has_include(<rabbitmq-c/amqp.h>)
#include <rabbitmq-c/amqp.h>
#include <rabbitmq-c/ssl_socket.h>
#include <rabbitmq-c/tcp_socket.h>
#else
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#endif

#include "platform/net.hpp"
#include "platform/trust_store.hpp"

#include <algorithm>

namespace korvane::reporting {
namespace {

// Splits into whole seconds and the remainder in microseconds: 2500 ms becomes 2 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
  return tv;
}

// Borrows the string's memory without copying, so the string must outlive the call that receives
// the result.
amqp_bytes_t bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Copies by length, since AMQP strings carry no terminating null. The source usually lies in
// memory owned by the connection, so the copy has to happen before that is released.
std::string text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The broker's own words for a refused operation, e.g.
// "403 ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN".
std::string describe(const amqp_rpc_reply_t& reply) {
  // The decoded method points into the connection's memory; callers must build this text before
  // the connection is destroyed, as passing it as an argument to fail() does.
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "ok";
    case AMQP_RESPONSE_NONE: return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return "connection closed by broker: " + std::to_string(m->reply_code) + " " + text(m->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return "channel closed by broker: " + std::to_string(m->reply_code) + " " + text(m->reply_text);
      }
      return "unexpected broker method " + std::to_string(reply.reply.id);
  }
  return "unknown reply";
}

}  // namespace

// The destructor does not run when a constructor throws, so failures past the allocation go
// through fail(), which frees state_ itself.
AmqpConnection::AmqpConnection(const AmqpCredentials& c, const AmqpTimeouts& timeouts) {
  state_ = amqp_new_connection();
  if (!state_) throw AmqpError("connect: out of memory");
  // The socket belongs to state_ and is freed with it.
  amqp_socket_t* socket = c.tls ? amqp_ssl_socket_new(state_) : amqp_tcp_socket_new(state_);
  if (!socket) fail("connect", "cannot create socket");
  if (c.tls) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    // A configured file is used instead of the system's store, not in addition to it. Either must
    // be loaded before the socket opens, because the TLS handshake happens there.
    if (!c.ca_file.empty()) {
      if (amqp_ssl_socket_set_cacert(socket, c.ca_file.c_str()) != AMQP_STATUS_OK) {
        fail("connect", "cannot read the trusted certificates in " + c.ca_file);
      }
    } else if (!platform::load_system_trust(amqp_ssl_socket_get_context(socket))) {
      fail("connect", "no trusted certificates found in the system's store");
    }
  }
  timeval connect_tv = to_timeval(timeouts.connect);
  const int rc = amqp_socket_open_noblock(socket, c.host.c_str(), c.port, &connect_tv);
  if (rc != AMQP_STATUS_OK) {
    fail("connect", c.host + ":" + std::to_string(c.port) + ": " + amqp_error_string2(rc));
  }
  // Each call is a handful of small frames waiting on each other; without
  // this, Nagle and delayed acknowledgements add tens of milliseconds.
  // A kept connection mostly writes and never waits for an answer: a broker
  // that vanished without closing (a dead host, a cut network) is noticed
  // when what we wrote stays unacknowledged this long.
  platform::tune_tcp_socket(amqp_socket_get_sockfd(socket), timeouts.rpc);
  // A publisher waiting for confirms writes nothing, so the limit above would
  // not notice a broker host that died meanwhile; keepalive probes do, within
  // seconds, and leave a slow but living broker its time.
  platform::keep_tcp_alive(amqp_socket_get_sockfd(socket), std::chrono::seconds(2));
  // This limit governs the login; the RPC limit set next governs the later calls that wait for an
  // answer, starting with channel.open.
  timeval handshake_tv = to_timeval(timeouts.handshake);
  amqp_set_handshake_timeout(state_, &handshake_tv);
  timeval rpc_tv = to_timeval(timeouts.rpc);
  amqp_set_rpc_timeout(state_, &rpc_tv);
  // Heartbeats off: an idle connection is closed by its owner, and a dead one
  // is noticed by is_usable() and the TCP user time-out.
  const amqp_rpc_reply_t login = amqp_login(state_, c.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                            AMQP_SASL_METHOD_PLAIN, c.username.c_str(), c.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) fail("login", describe(login));
  amqp_channel_open(state_, 1);
  check_reply("channel.open");
  // Set only once the broker has agreed, so close() does not try to close a channel that never
  // opened.
  channel_open_ = true;
}

AmqpConnection::~AmqpConnection() { close(); }

void AmqpConnection::fail(const std::string& phase, const std::string& reason) {
  // The connection is unusable after any failure; drop it before throwing.
  if (state_) {
    amqp_destroy_connection(state_);
    state_ = nullptr;
  }
  channel_open_ = false;
  throw AmqpError(phase + ": " + reason);
}

// The synchronous amqp_* calls report failure only as a null result and leave the reason in the
// connection. Call this straight after such a call, before another one replaces that reason.
void AmqpConnection::check_reply(const char* phase) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail(phase, describe(reply));
}

// Repeating a declaration with the same settings succeeds. Different settings make the broker
// close the channel, which costs the whole connection here.
void AmqpConnection::declare_exchange(const std::string& name, const std::string& type, bool durable) {
  if (!state_) throw AmqpError("exchange.declare: connection closed");
  amqp_exchange_declare(state_, 1, bytes(name), bytes(type), 0, durable ? 1 : 0, 0, 0, amqp_empty_table);
  check_reply("exchange.declare");
}

// An exclusive queue lives only as long as this connection, so close(), abandon() or any failure
// removes it.
void AmqpConnection::declare_queue(const std::string& name, bool durable, bool exclusive, bool auto_delete) {
  if (!state_) throw AmqpError("queue.declare: connection closed");
  amqp_queue_declare(state_, 1, bytes(name), 0, durable ? 1 : 0, exclusive ? 1 : 0, auto_delete ? 1 : 0,
                     amqp_empty_table);
  check_reply("queue.declare");
}

// Queue and exchange must both exist already; otherwise the broker closes the channel and the
// connection is dropped.
void AmqpConnection::bind_queue(const std::string& queue, const std::string& exchange,
                                const std::string& routing_key) {
  if (!state_) throw AmqpError("queue.bind: connection closed");
  amqp_queue_bind(state_, 1, bytes(queue), bytes(exchange), bytes(routing_key), amqp_empty_table);
  check_reply("queue.bind");
}

// The two zeros are if-unused and if-empty: the queue goes even if it still has consumers or
// messages.
void AmqpConnection::delete_queue(const std::string& name) {
  if (!state_) throw AmqpError("queue.delete: connection closed");
  amqp_queue_delete(state_, 1, bytes(name), 0, 0);
  check_reply("queue.delete");
}

// Success means the frames were written, not that the broker took the message. A missing exchange,
// for instance, shows up only later as a channel close. Returns the message's confirm number (1,
// 2, 3...) or 0 when confirms are off.
std::uint64_t AmqpConnection::publish(const std::string& exchange, const std::string& routing_key,
                                      const std::string& body, std::optional<int> delivery_mode) {
  if (!state_) throw AmqpError("basic.publish: connection closed");
  amqp_basic_properties_t props{};
  if (delivery_mode) {
    // A property is sent only if its flag is set; without it the broker sees no delivery mode at
    // all.
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = static_cast<uint8_t>(*delivery_mode);
  }
  const int rc = amqp_basic_publish(state_, 1, bytes(exchange), bytes(routing_key), 0, 0, &props, bytes(body));
  if (rc != AMQP_STATUS_OK) fail("basic.publish", amqp_error_string2(rc));
  return confirms_ ? ++published_ : 0;
}

void AmqpConnection::select_confirms() {
  if (!state_) throw AmqpError("confirm.select: connection closed");
  amqp_confirm_select(state_, 1);
  check_reply("confirm.select");
  confirms_ = true;
  // The broker numbers messages from 1 after confirm.select, and published_ has to match its
  // count. Messages published earlier are not covered by wait_for_confirms().
  published_ = confirmed_ = 0;
  confirmed_ahead_.clear();
}

// Works on confirmed_, the highest number up to which everything is acknowledged, and returns once
// it reaches published_. The limit covers the whole wait, not each frame; running out drops the
// connection.
void AmqpConnection::wait_for_confirms(std::chrono::milliseconds limit) {
  if (!state_) throw AmqpError("confirm: connection closed");
  const auto end = std::chrono::steady_clock::now() + limit;
  while (confirmed_ < published_) {
    // The cast truncates, so a remainder under one millisecond counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("confirm", "no confirmation from the broker within " + std::to_string(limit.count()) + " ms");
    timeval tv = to_timeval(left);
    amqp_frame_t frame;
    const int rc = amqp_simple_wait_frame_noblock(state_, &frame, &tv);
    // Goes back to the top, where the deadline check raises the error.
    if (rc == AMQP_STATUS_TIMEOUT) continue;
    if (rc != AMQP_STATUS_OK) fail("confirm", amqp_error_string2(rc));
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        if (ack->multiple) {
          // A multiple acknowledgement covers every number up to its tag; max keeps an older one
          // from moving the mark back.
          confirmed_ = std::max<std::uint64_t>(confirmed_, ack->delivery_tag);
        } else {
          confirmed_ahead_.insert(ack->delivery_tag);
        }
        // Single acknowledgements may arrive out of order, so they wait here until the gap closes.
        // With confirmed_ at 2, an ack for 4 is held; an ack for 3 then moves the mark to 3 and on
        // to 4. Held numbers already passed by a multiple ack are just discarded.
        while (!confirmed_ahead_.empty() && *confirmed_ahead_.begin() <= confirmed_ + 1) {
          confirmed_ = std::max(confirmed_, *confirmed_ahead_.begin());
          confirmed_ahead_.erase(confirmed_ahead_.begin());
        }
        break;
      }
      case AMQP_BASIC_NACK_METHOD:
        // fail() throws, so control does not run on into the next case.
        fail("confirm", "the broker refused a message (basic.nack)");
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        fail("confirm", "channel closed by broker: " + std::to_string(m->reply_code) + " " + text(m->reply_text));
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        fail("confirm", "connection closed by broker: " + std::to_string(m->reply_code) + " " + text(m->reply_text));
      }
      default:
        break;
    }
  }
  // Done only after the loop, because decoded frames point into these buffers.
  amqp_maybe_release_buffers(state_);
}

bool AmqpConnection::is_usable() const {
  if (!state_ || !channel_open_) return false;
  // A publishing connection is never spoken to unasked while it is well:
  // anything waiting (a close from a broker that shuts down, the end of the
  // stream, an error) means it is going away.
  if (amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_)) return false;
  // Checked last because data the library has already read no longer shows on the socket. An
  // unread acknowledgement also counts as waiting data, so collect outstanding confirms before
  // asking.
  return platform::socket_is_quiet(amqp_get_sockfd(state_));
}

// Fetches with no-ack set: the broker forgets the message as soon as it is sent, so a failure
// while reading the body loses it. An empty queue gives nullopt and leaves the connection in use.
std::optional<AmqpMessage> AmqpConnection::get(const std::string& queue) {
  if (!state_) throw AmqpError("basic.get: connection closed");
  amqp_rpc_reply_t reply = amqp_basic_get(state_, 1, bytes(queue), 1);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail("basic.get", describe(reply));
  if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::nullopt;
  const auto* ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
  AmqpMessage out;
  out.exchange = text(ok->exchange);
  out.routing_key = text(ok->routing_key);
  amqp_message_t message;
  // The broker sends the content right behind the get-ok, so it must be read before anything else
  // is asked on this channel.
  reply = amqp_read_message(state_, 1, &message, 0);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail("basic.get", describe(reply));
  out.body = text(message.body);
  out.properties_flags = message.properties._flags;
  // The field has meaning only when its flag is set.
  if (message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.delivery_mode = message.properties.delivery_mode;
  amqp_destroy_message(&message);
  amqp_maybe_release_buffers(state_);
  return out;
}

// Drops the connection without the AMQP closing handshake, so it does not wait for the broker to
// answer.
void AmqpConnection::abandon() noexcept {
  if (!state_) return;
  amqp_destroy_connection(state_);
  state_ = nullptr;
  channel_open_ = false;
}

// Closes in protocol order, channel then connection, and ignores the results because the state is
// destroyed either way. Does nothing after fail(), abandon() or an earlier close(), so the
// destructor can always call it.
void AmqpConnection::close() noexcept {
  if (!state_) return;
  if (channel_open_) amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state_);
  state_ = nullptr;
  channel_open_ = false;
}

}  // namespace korvane::reporting
