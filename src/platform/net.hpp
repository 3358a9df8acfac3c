#pragma once
// Socket details that differ by system. Sockets are passed as the native
// descriptor (a SOCKET value on Windows).

#include <chrono>
#include <cstdint>

namespace korvane::platform {

/// A free TCP port on 127.0.0.1 (bound and released). Throws
/// std::system_error when none can be picked.
int free_loopback_port();

/// Small frames go out at once (no Nagle), and data left unacknowledged for
/// `unacknowledged_limit` breaks the connection (TCP_USER_TIMEOUT on Linux,
/// TCP_MAXRT in whole seconds on Windows, nothing on macOS). Failures are
/// ignored: both are tuning.
void tune_tcp_socket(std::intptr_t socket, std::chrono::milliseconds unacknowledged_limit);

/// TCP keep-alive probes after `idle` without traffic, then every third of
/// it, three unanswered probes breaking the connection, so a peer that is
/// gone (a sleeping laptop's network, a NAT that forgot the flow) ends the
/// connection instead of leaving it open for good; the probes also keep such
/// a flow alive. Whole seconds, from 1 to 32767 (Windows 10 and Linux; macOS
/// sets the idle time only). Failures are ignored: it is tuning.
void keep_tcp_alive(std::intptr_t socket, std::chrono::seconds idle);

/// True when nothing can be read from the socket right now: no data, no end
/// of stream, no error.
bool socket_is_quiet(std::intptr_t socket);

}  // namespace korvane::platform
