#pragma once
// Loopback ports for tests: a listening socket on a free port for a test's
// own small server, and a port where nobody listens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::testing {

/// A socket bound to a free loopback port, listening with `backlog` when it
/// is positive; its port number goes to `port`.
inline int loopback_listener(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (backlog > 0) ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

/// A port where nobody listens: bound once to learn a free number, then
/// released. Pointing the broker variables at it makes every publication
/// fail at once (connection refused) instead of waiting on a dead host.
inline int closed_port() {
  int port = 0;
  ::close(loopback_listener(0, port));
  return port;
}

}  // namespace korvane::testing
