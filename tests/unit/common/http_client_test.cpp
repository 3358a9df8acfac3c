// The HTTP client's kept-alive connections, against a small loopback HTTP/1.1
// server that answers every request with the number of the connection it
// came on.

#include "common/http_client.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::http {
namespace {

// How the server treats a connection after each answer. FoldAfterTheFirst
// keeps it open and starts every answer but the first with a folded
// (continuation) header line.
enum class AfterAnswer { KeepOpen, SayCloseAndClose, CloseSilently, FoldAfterTheFirst };

class CountingServer {
 public:
  explicit CountingServer(AfterAnswer after) : after_(after) {
    listener_ = korvane::testing::loopback_listener(16, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CountingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    // Kept connections stay open on the client's side: end them here.
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : connections_) t.join();
    for (const int fd : fds_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int number = ++accepted_;
      fds_.push_back(fd);
      connections_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }
  void serve(int fd, int number) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return (void)::shutdown(fd, SHUT_RDWR);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      const auto at = buffer.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(buffer.substr(at + 16));
      while (buffer.size() < head_end + 4 + length) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return (void)::shutdown(fd, SHUT_RDWR);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      buffer.erase(0, head_end + 4 + length);
      const std::string body = std::to_string(number);
      std::string answer = "HTTP/1.1 200 OK\r\n";
      if (after_ == AfterAnswer::FoldAfterTheFirst && ++answers_ > 1) answer += " folded: yes\r\n";
      answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      if (after_ == AfterAnswer::SayCloseAndClose) answer += "Connection: close\r\n";
      answer += "\r\n" + body;
      if (::write(fd, answer.data(), answer.size()) < 0) return (void)::shutdown(fd, SHUT_RDWR);
      if (after_ == AfterAnswer::SayCloseAndClose || after_ == AfterAnswer::CloseSilently)
        return (void)::shutdown(fd, SHUT_RDWR);
    }
  }

  AfterAnswer after_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> answers_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
};

// GET, JSON POST, JSON PUT and a file upload, one after another.
std::vector<std::string> four_requests(const std::string& url, const std::filesystem::path& file) {
  return {get(url).body, post_json(url, R"({"a": 1})").body, put_json(url, R"({"b": 2})").body,
          post_file(url, "file", file, "shot.png", "image/png").body};
}

class KeptConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() / ("http-client-test-" + std::to_string(::getpid()) + ".png");
    std::ofstream(file_, std::ios::binary) << std::string(70'000, 'p');
  }
  void TearDown() override { std::filesystem::remove(file_); }
  std::filesystem::path file_;
};

TEST_F(KeptConnectionTest, AThreadsRequestsShareOneConnectionAndAnotherThreadHasItsOwn) {
  CountingServer server(AfterAnswer::KeepOpen);
  const auto first = four_requests(server.url(), file_);
  std::vector<std::string> other;
  std::thread([&] { other = four_requests(server.url(), file_); }).join();
  const auto again = four_requests(server.url(), file_);
  // The first thread's connections are numbered by when they were opened:
  // its own came first, the other thread's second.
  EXPECT_EQ(first, std::vector<std::string>(4, "1"));
  EXPECT_EQ(other, std::vector<std::string>(4, "2"));
  EXPECT_EQ(again, std::vector<std::string>(4, "1"));
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(KeptConnectionTest, AServerThatClosesAfterEachAnswerStillGetsEveryRequest) {
  for (const auto after : {AfterAnswer::SayCloseAndClose, AfterAnswer::CloseSilently}) {
    CountingServer server(after);
    const auto answers = four_requests(server.url(), file_);
    EXPECT_EQ(answers, (std::vector<std::string>{"1", "2", "3", "4"})) << static_cast<int>(after);
    EXPECT_EQ(server.accepted(), 4) << static_cast<int>(after);
  }
}

TEST_F(KeptConnectionTest, AFoldedFirstHeaderLineAfterAnEarlierAnswerIsReadSafely) {
  // libcurl 7.88 appends such a line to the last header it read, which on a
  // handle that served an earlier answer is that answer's, already freed. The
  // sanitizer build turns a relapse into a failure; here curl may take the
  // answer or refuse it, but reads nothing that is gone.
  CountingServer server(AfterAnswer::FoldAfterTheFirst);
  EXPECT_EQ(get(server.url()).body, "1");
  for (int i = 0; i < 3; ++i) {
    try {
      (void)post_json(server.url(), R"({"a": 1})");
    } catch (const HttpError&) {
    }
  }
}

}  // namespace
}  // namespace korvane::http
