#pragma once
// Loopback ports for tests: a listening socket on a free port for a test's
// own small server, a port for a program the test starts, and a port where
// nobody listens.

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::testing {

/// 127.0.0.1:`port` as a socket address.
inline sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port));
  return addr;
}

/// Whether something accepts connections on 127.0.0.1:`port` now.
inline bool loopback_port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback_address(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

/// A socket bound to a free loopback port, listening with `backlog` when it
/// is positive; its port number goes to `port`. The socket holds the port, so
/// nobody can take it from the test.
inline int loopback_listener(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a loopback listener");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

/// A free loopback port for a program the test starts, which binds it itself
/// some time later. A port the kernel picks (bind to 0) comes from the range
/// every outgoing connection on the machine takes its source port from, and
/// may well be in use by the time a slow program binds it; this one comes
/// from outside that range, where only explicit binds land, and was free a
/// moment ago. A starter still retries on a fresh port when the bind fails:
/// another test may pick the same one (tests/support/free_ports.py does the
/// same for the shell fixtures).
inline int unused_port() {
  int low = 32768, high = 60999;  // Linux's default ephemeral range
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> any(10000, 65535);
  for (int i = 0; i < 1000; ++i) {
    const int port = any(pick);
    if (port >= low && port <= high) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback_address(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port outside the ephemeral range");
}

/// A port where nobody listens, for as long as the test runs: a socket of
/// this process is bound to it without listening, so a connection to it is
/// refused at once and no other program can start listening there. Pointing
/// the broker variables at it makes every publication fail at once
/// (connection refused) instead of waiting on a dead host.
inline int closed_port() {
  static const int port = [] {
    int p = 0;
    loopback_listener(0, p);  // held until the process ends
    return p;
  }();
  return port;
}

}  // namespace korvane::testing
