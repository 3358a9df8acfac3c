#pragma once
// A TCP relay that holds every chunk for a fixed time in each direction: a
// wide-area link on loopback. It listens on its own loopback address (say
// 127.0.0.2) and forwards to a target on 127.0.0.1, so a client that takes
// 127.0.0.1 for "this machine" sees a host elsewhere.
//
// Bounded: at most kMaxConnections at once, at most kMaxQueued bytes held
// per direction (reading stops until the queue drains), and a lifetime after
// which it closes everything by itself, so a benchmark that dies cannot
// leave it running. A new connection costs its handshake's round trip, as
// on a real link. It also counts what crosses it: connections, and turns
// (a client sending after the server last spoke, which is one round trip of
// a request and its answer; commands sent together count once).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::bench {

class DelayRelay {
 public:
  static constexpr int kMaxConnections = 64;
  static constexpr std::size_t kMaxQueued = 16u << 20;

  /// Listens on `address` (a loopback address) at a free port.
  explicit DelayRelay(const std::string& address, std::chrono::minutes lifetime = std::chrono::minutes(60))
      : deadline_(Clock::now() + lifetime) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("relay: bad address");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("relay: cannot listen on " + address + ": " + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    address_ = address;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayRelay() {
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->join();
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  /// Where connections go from now on (127.0.0.1:`port`).
  void set_target(int port) { target_port_ = port; }
  /// The delay each way, for chunks read from now on.
  void set_delay(std::chrono::milliseconds each_way) { delay_ms_ = each_way.count(); }

  std::uint64_t turns() const { return turns_; }
  std::uint64_t connections() const { return accepted_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int client = -1, server = -1;
    std::atomic<int> last_speaker{1};  // 0 the client, 1 the server (a new connection starts a turn)
    std::thread up, down;
    std::atomic<int> pumps_done{0};
    void join() {
      if (up.joinable()) up.join();
      if (down.joinable()) down.join();
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
      client = server = -1;
    }
  };

  bool expired() const { return stopping_ || Clock::now() >= deadline_; }

  void accept_loop() {
    while (!expired()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      reap();
      if (static_cast<int>(connections_.size()) >= kMaxConnections || target_port_ == 0) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(target_port_.load()));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      const int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ++accepted_;
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->server = server;
      Connection* raw = c.get();
      c->up = std::thread([this, raw] { pump(*raw, raw->client, raw->server, 0); });
      c->down = std::thread([this, raw] { pump(*raw, raw->server, raw->client, 1); });
      connections_.push_back(std::move(c));
    }
  }

  // Connections whose both directions ended.
  void reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->pumps_done == 2) {
        (*it)->join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // One direction: what `from` sends reaches `to` the delay later.
  void pump(Connection& c, int from, int to, int speaker) {
    struct Chunk {
      Clock::time_point due;
      std::string bytes;
    };
    std::deque<Chunk> held;
    std::size_t queued = 0;
    bool open = true;
    // The kernel completes the client's handshake with the relay at once; on
    // a real link the client waits a round trip for it before its first
    // bytes go out, so those are held that much longer.
    bool first = speaker == 0;
    char buffer[64 * 1024];
    while (!expired() && (open || !held.empty())) {
      const auto now = Clock::now();
      while (!held.empty() && held.front().due <= now) {
        const std::string& b = held.front().bytes;
        std::size_t sent = 0;
        while (sent < b.size()) {
          const ssize_t n = ::send(to, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            open = false;
            held.clear();
            break;
          }
          sent += static_cast<std::size_t>(n);
        }
        if (held.empty()) break;
        queued -= b.size();
        held.pop_front();
      }
      int wait_ms = 100;
      if (!held.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now());
        wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(until.count() + 1, 100)));
      }
      pollfd p{from, static_cast<short>(open && queued < kMaxQueued ? POLLIN : 0), 0};
      if (::poll(&p, 1, wait_ms) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) {
        open = false;
        continue;
      }
      if (speaker == 0 && c.last_speaker.exchange(0) != 0) ++turns_;
      if (speaker == 1) c.last_speaker = 1;
      const long long delay = delay_ms_.load() * (first ? 3 : 1);
      first = false;
      held.push_back({Clock::now() + std::chrono::milliseconds(delay), std::string(buffer, static_cast<std::size_t>(n))});
      queued += static_cast<std::size_t>(n);
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
    ++c.pumps_done;
  }

  const Clock::time_point deadline_;
  std::atomic<bool> stopping_{false};
  int listener_ = -1;
  int port_ = 0;
  std::string address_;
  std::atomic<int> target_port_{0};
  std::atomic<long long> delay_ms_{0};
  std::atomic<std::uint64_t> turns_{0}, accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace korvane::bench
