#pragma once
// The link through an HTTP proxy: a CONNECT tunnel on the TCP connection to
// the proxy, before TLS and the WebSocket handshake run through it to the
// backend. The backend's name is resolved by the proxy alone.

#include "common/proxy.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>

namespace korvane::link {

/// Asks the proxy that `stream` is connected to for a tunnel to host:port,
/// with Basic credentials when the proxy's address carries them. The
/// stream's own expiry bounds the exchange (`limit` only names it in the
/// error). Throws LinkError("proxy", ...) naming the proxy by host and port,
/// never its credentials: for a refusal, with the status line it gave.
boost::asio::awaitable<void> open_proxy_tunnel(boost::beast::tcp_stream& stream, const proxy::Server& via,
                                               const std::string& host, const std::string& port,
                                               std::chrono::seconds limit);

/// user:password in Basic form (RFC 7617).
std::string basic_credentials(const std::string& user, const std::string& password);

}  // namespace korvane::link
