/*
 * Speaks the DevTools protocol to one page over a WebSocket, with blocking calls built on
 * asynchronous operations. The address comes from the session's capabilities; the constructor
 * connects and shakes hands, and each call then writes one request and reads messages until the
 * one with its id arrives. Every socket operation goes through the same time-limited run, which
 * handles it on the calling thread. A time-out or transport failure marks the connection broken
 * for good. Nothing is locked, so calls must not overlap.
 */
#include "webdriver/devtools.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>

namespace korvane::webdriver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Returns an empty string when a level is missing or has another type, so callers test for empty
// instead of catching.
std::string debugger_address(const Json& capabilities) {
  if (!capabilities.is_object()) return {};
  const auto options = capabilities.find("goog:chromeOptions");
  if (options == capabilities.end() || !options->is_object()) return {};
  const auto address = options->find("debuggerAddress");
  return address != options->end() && address->is_string() ? address->get<std::string>() : std::string();
}

// The stream uses the io_context, so io must be declared first and thereby destroyed last.
struct DevToolsConnection::State {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::chrono::milliseconds timeout;
  std::int64_t next_id = 1;
  bool broken = false;

  // Runs the operations started on the socket until they finish, or closes
  // the socket when the time-out passes first (which ends them).
  void run(const char* what) {
    // A context that ran out of work stays stopped, and without the restart run_for would return
    // at once.
    io.restart();
    io.run_for(timeout);
    if (!io.stopped()) {
      beast::get_lowest_layer(ws).close();
      // The handlers refer to locals of the caller, such as the error code and the read buffer.
      // The cancelled ones must finish here, before the exception unwinds that stack frame.
      io.run();
      broken = true;
      throw TimeoutException(std::string("DevTools: no answer to ") + what + " within " +
                             std::to_string(timeout.count()) + " ms");
    }
  }
};

DevToolsConnection::DevToolsConnection(const std::string& address, const std::string& target_id,
                                       std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
  state_->timeout = timeout;
  // Splits at the last colon: "localhost:9222" gives host "localhost" and port "9222". A colon at
  // position 0 means no host.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) throw WebDriverException("DevTools: bad debugger address '" + address + "'");
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  beast::error_code failure;
  tcp::resolver resolver(state_->io);
  const auto endpoints = resolver.resolve(host, port, failure);
  if (failure) throw WebDriverException("DevTools: cannot resolve " + address + ": " + failure.message());
  beast::get_lowest_layer(state_->ws).async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
    failure = ec;
  });
  state_->run("connect");
  if (failure) throw WebDriverException("DevTools: cannot connect to " + address + ": " + failure.message());
  state_->ws.async_handshake(address, "/devtools/page/" + target_id, [&](beast::error_code ec) { failure = ec; });
  state_->run("the handshake");
  if (failure) throw WebDriverException("DevTools: no page '" + target_id + "' at " + address + ": " + failure.message());
  state_->ws.text(true);
}

DevToolsConnection::~DevToolsConnection() {
  // Drops the socket without a WebSocket closing handshake, so destruction does not wait for the
  // browser. The error code overload keeps a failed close from throwing.
  beast::error_code ignored;
  beast::get_lowest_layer(state_->ws).socket().close(ignored);
}

Json DevToolsConnection::call(std::string_view method, const Json& params) {
  State& s = *state_;
  if (s.broken) throw WebDriverException("DevTools: the connection is closed");
  const std::int64_t id = s.next_id++;
  const std::string request = Json{{"id", id}, {"method", method}, {"params", params}}.dump();
  beast::error_code failure;
  s.ws.async_write(asio::buffer(request), [&](beast::error_code ec, std::size_t) { failure = ec; });
  // A failed write sets failure, which skips the read loop and ends at the throw below.
  s.run(std::string(method).c_str());
  beast::flat_buffer buffer;
  while (!failure) {
    // Reads append to the buffer, so the previous message has to go first.
    buffer.clear();
    // Each read gets the full time-out anew, so skipped events extend the total wait.
    s.ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { failure = ec; });
    s.run(std::string(method).c_str());
    if (failure) break;
    // With exceptions off, malformed text gives a discarded value, which is no object and is
    // skipped.
    Json answer = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    // Events (no id) and answers to calls given up on are not this answer.
    if (!answer.is_object() || answer.value("id", std::int64_t{-1}) != id) continue;
    // The command failed but the connection works, so broken stays false and further calls are
    // possible.
    if (const auto error = answer.find("error"); error != answer.end() && error->is_object()) {
      throw DevToolsError(error->value("message", std::string("DevTools error")), error->value("code", 0));
    }
    return answer.contains("result") ? std::move(answer["result"]) : Json::object();
  }
  s.broken = true;
  throw WebDriverException("DevTools: the connection failed during " + std::string(method) + ": " + failure.message());
}

}  // namespace korvane::webdriver
