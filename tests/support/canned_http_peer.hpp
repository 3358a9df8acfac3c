#pragma once
// A loopback HTTP peer that answers every request with the same canned
// reply and closes the connection: a model service, a hub or any other peer
// whose answer is all a test needs. It counts what it was sent.

#include "support/ports.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace korvane::testing {

class CannedHttpPeer {
 public:
  /// `reply` gives the whole answer, status line to body, for each request.
  explicit CannedHttpPeer(std::function<std::string()> reply) : reply_(std::move(reply)) {
    listener_ = loopback_listener(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::read(fd, chunk, sizeof chunk);
          if (n <= 0) break;
          head.append(chunk, static_cast<std::size_t>(n));
        }
        ++requests_;
        const std::string answer = reply_();
        (void)!::write(fd, answer.data(), answer.size());
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    });
  }
  ~CannedHttpPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  CannedHttpPeer(const CannedHttpPeer&) = delete;
  CannedHttpPeer& operator=(const CannedHttpPeer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  std::function<std::string()> reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace korvane::testing
