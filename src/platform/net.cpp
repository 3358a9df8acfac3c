/*
 * Picks a free loopback port, sets TCP options and polls a socket, hiding the differences between
 * Winsock and POSIX. Two sets of small helpers give both systems the same names for the socket
 * type, the invalid value, the error code and closing, so free_loopback_port is written once. The
 * option setters ignore failures, and the functions that take a socket return early for a negative
 * one.
 */
#include "platform/net.hpp"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace korvane::platform {

#ifdef _WIN32

namespace {

void ensure_winsock() {
  // A function-local static runs its initializer once even when several threads arrive together. A
  // failed start is not reported here; the socket call that follows fails instead.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

using native_socket = SOCKET;
constexpr native_socket kInvalid = INVALID_SOCKET;
int last_socket_error() { return WSAGetLastError(); }
const std::error_category& socket_category() { return std::system_category(); }
void close_socket(native_socket s) { closesocket(s); }

}  // namespace

#else

namespace {

void ensure_winsock() {}
using native_socket = int;
constexpr native_socket kInvalid = -1;
int last_socket_error() { return errno; }
// errno values belong to the generic category, Winsock codes to the system one; the wrong pairing
// would give misleading messages.
const std::error_category& socket_category() { return std::generic_category(); }
void close_socket(native_socket s) { ::close(s); }

}  // namespace

#endif

int free_loopback_port() {
  ensure_winsock();
  const native_socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kInvalid) throw std::system_error(last_socket_error(), socket_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Saved before the socket is closed, since closing may change the error code.
  const int error = ok ? 0 : last_socket_error();
  close_socket(s);
  if (!ok) throw std::system_error(error, socket_category(), "bind 127.0.0.1");
  // Nothing holds the port any more, so another process can take it before the caller binds.
  return ntohs(addr.sin_port);
}

void tune_tcp_socket(std::intptr_t socket, std::chrono::milliseconds unacknowledged_limit) {
  if (socket < 0) return;
  const auto s = static_cast<native_socket>(socket);
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#if defined(_WIN32)
#ifndef TCP_MAXRT
#define TCP_MAXRT 5  // ws2ipdef.h of newer SDKs; MinGW's lacks it
#endif
  // Rounded up to whole seconds, so a short limit does not become 0: 1500 ms gives 2499 / 1000 =
  // 2, and 200 ms gives 1.
  const DWORD seconds = static_cast<DWORD>((unacknowledged_limit.count() + 999) / 1000);
  ::setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds);
#elif defined(TCP_USER_TIMEOUT)
  const unsigned user_timeout = static_cast<unsigned>(unacknowledged_limit.count());
  ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
#else
  (void)unacknowledged_limit;
#endif
}

void keep_tcp_alive(std::intptr_t socket, std::chrono::seconds idle) {
  if (socket < 0) return;
  const auto s = static_cast<native_socket>(socket);
  const int on = 1;
  const int idle_seconds = static_cast<int>(std::clamp<long long>(idle.count(), 1, 32767));  // Linux's most
  // An idle time of 60 s gives probes 20 s apart; 1 or 2 s would divide to 0, so 1 is the least.
  const int interval = std::max(1, idle_seconds / 3);
  const int probes = 3;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
#if defined(__APPLE__)
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPALIVE, &idle_seconds, sizeof idle_seconds);
  (void)interval;
  (void)probes;
#else
#if defined(_WIN32)
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3  // ws2ipdef.h of newer SDKs (Windows 10 1709 and later); MinGW's lacks them
#define TCP_KEEPCNT 16
#define TCP_KEEPINTVL 17
#endif
#endif
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&idle_seconds), sizeof idle_seconds);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&interval), sizeof interval);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
#endif
}

bool socket_is_quiet(std::intptr_t socket) {
  if (socket < 0) return false;
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) == 0;
#else
  // A zero timeout makes poll return at once. Its result is 0 only when no event is pending; end
  // of stream and errors count as events, and a failed poll gives -1, so none of these is quiet.
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
#endif
}

}  // namespace korvane::platform
