// The kept-alive transport against a scripted HTTP peer on a real socket:
// kept-alive connections, no "Expect: 100-continue", and a dropped connection
// retried only for commands that may run twice, never twice by libcurl itself.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/web_driver.hpp"

using namespace korvane::webdriver;

namespace {

// Answers every request with {"value": "ok"}, each connection on a thread of
// its own; the requests numbered in `drop` (from 1, in arrival order) are
// read and then their connection is closed without an answer.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::set<int> drop) : drop_(std::move(drop)) {
    listener_ = korvane::testing::loopback_listener(8, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      handlers_.emplace_back([this, fd] {
        handle(fd);
        std::lock_guard done(mutex_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  // Reads requests off one connection until the peer closes or we drop it.
  void handle(int fd) {
    std::string buffer;
    char chunk[65536];
    while (true) {
      const auto header_end = buffer.find("\r\n\r\n");
      if (header_end == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::size_t length = 0;
      if (auto cl = buffer.find("Content-Length: "); cl != std::string::npos && cl < header_end)
        length = std::stoul(buffer.substr(cl + 16));
      while (buffer.size() < header_end + 4 + length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      const std::string request = buffer.substr(0, header_end + 4 + length);
      buffer.erase(0, request.size());
      int seen;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        seen = static_cast<int>(requests_.size());
      }
      if (drop_.contains(seen)) return;
      const std::string body = R"({"value": "ok"})";
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  std::set<int> drop_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> handlers_;
  std::thread thread_;
};

Session session_at(const ScriptedPeer& peer) {
  return Session(std::make_shared<HttpTransport>(peer.url()), "s1", Json::object());
}

}  // namespace

// Commands that may run twice share a kept connection; one that must not
// opens its own, which the commands after it then keep using.
TEST(Transport, CommandsKeepTheirConnectionAndOnesThatMustNotRunTwiceOpenANewOne) {
  ScriptedPeer peer({});
  Session session = session_at(peer);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(session.execute(Command::GetTitle), "ok");
  EXPECT_EQ(peer.connections(), 1);
  session.execute(Command::ElementSendKeys, Json{{"text", std::string(200'000, 'x')}}, "e1");
  EXPECT_EQ(peer.connections(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(session.execute(Command::GetTitle), "ok");
  EXPECT_EQ(peer.connections(), 2);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0].rfind("GET /session/s1/title HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests[5].rfind("POST /session/s1/element/e1/value HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests[5].find("Expect:"), std::string::npos);
  EXPECT_NE(requests[5].find("Content-Type: application/json"), std::string::npos);
}

TEST(Transport, DroppedConnectionIsRetriedOnlyForIdempotentCommands) {
  {
    ScriptedPeer peer({1});
    Session session = session_at(peer);
    EXPECT_EQ(session.execute(Command::FindElement, Json{{"using", "css selector"}, {"value", "p"}}), "ok");
    EXPECT_EQ(peer.requests().size(), 2u);
  }
  struct Case {
    Command command;
    const char* element;
  };
  for (const Case c : {Case{Command::ElementClick, "e1"}, Case{Command::Get, ""}, Case{Command::ExecuteScript, ""},
                       Case{Command::AcceptAlert, ""}}) {
    // Dropped on a new connection, and after an answered command left a kept
    // one: the driver got the command and the line dropped before its answer.
    // libcurl would resend it on its own over a new connection if it had
    // gone over the kept one.
    for (const std::size_t answered_before : {0u, 1u}) {
      ScriptedPeer peer({static_cast<int>(answered_before) + 1});
      Session session = session_at(peer);
      for (std::size_t i = 0; i < answered_before; ++i) EXPECT_EQ(session.execute(Command::GetTitle), "ok");
      EXPECT_THROW(session.execute(c.command, Json::object(), c.element), DriverUnreachableException)
          << route_of(c.command).name;
      EXPECT_EQ(peer.requests().size(), answered_before + 1) << route_of(c.command).name;
    }
  }
  // A command that may run twice is sent again once, whatever the connection.
  ScriptedPeer kept({2});
  Session reused = session_at(kept);
  EXPECT_EQ(reused.execute(Command::GetTitle), "ok");
  EXPECT_EQ(reused.execute(Command::GetTitle), "ok");
  EXPECT_EQ(kept.requests().size(), 3u);
}

TEST(Transport, NobodyListeningIsATransportError) {
  int port;
  {
    ScriptedPeer peer({});
    port = std::stoi(peer.url().substr(peer.url().rfind(':') + 1));
  }
  Session session(std::make_shared<HttpTransport>("http://127.0.0.1:" + std::to_string(port)), "s", Json::object());
  try {
    session.execute(Command::GetTitle);
    FAIL();
  } catch (const DriverUnreachableException& e) {
    EXPECT_NE(std::string(e.what()).find("/session/s/title"), std::string::npos) << e.what();
  }
}
