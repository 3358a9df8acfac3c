// The HTTP client's kept-alive connections, against a small loopback HTTP/1.1
// server that answers every request with the number of the connection it
// came on.

#include "common/http_client.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::http {
namespace {

// The process's proxy policy is read once, on the first request: this
// program's requests to made-up names go through proxies that cannot serve
// them (http: a closed port; https: one that takes the connection and never
// answers), while the loopback servers of every other test stay direct.
struct DeadProxies {
  int closed = korvane::testing::closed_port();
  int silent_port = 0;
  int silent = korvane::testing::loopback_listener(16, silent_port);
  DeadProxies() {
    ::setenv("HTTP_PROXY", ("http://tester:pr0xy-Secret@127.0.0.1:" + std::to_string(closed)).c_str(), 1);
    ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(silent_port)).c_str(), 1);
  }
};
const DeadProxies dead_proxies;

// How the server treats a connection after each answer. FoldAfterTheFirst
// keeps it open and starts every answer but the first with a folded
// (continuation) header line.
// DropLaterRequests reads every request after the first on a connection and
// closes it without an answer: the server got the request, the client did not
// learn so.
enum class AfterAnswer { KeepOpen, SayCloseAndClose, CloseSilently, FoldAfterTheFirst, DropLaterRequests };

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
  int received() const {
    int total = 0;
    for (const auto& count : received_) total += count;
    return total;
  }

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
      const int on_this_connection = ++received_[number];
      if (after_ == AfterAnswer::DropLaterRequests && on_this_connection > 1) return (void)::shutdown(fd, SHUT_RDWR);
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
  std::array<std::atomic<int>, 64> received_{};  // requests read, by connection number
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

// The second request on a kept connection reaches the server, which then
// drops the line unanswered. libcurl sends it again on a new connection by
// itself; an at-most-once request never goes over the kept one, so the
// server gets it once and answers it.
TEST_F(KeptConnectionTest, AnAtMostOnceRequestReachesTheServerOnceWhenAKeptConnectionDrops) {
  struct Case {
    bool at_most_once;
    int received;  // requests the server read, the GET included
  };
  for (const Case c : {Case{false, 3}, Case{true, 2}}) {
    CountingServer server(AfterAnswer::DropLaterRequests);
    EXPECT_EQ(get(server.url()).body, "1");
    Options options;
    options.at_most_once = c.at_most_once;
    EXPECT_EQ(post_json(server.url(), R"({"record": 1})", options).body, "2") << c.at_most_once;
    EXPECT_EQ(server.received(), c.received) << c.at_most_once;
  }
}

// Answers every request with `answer(request head and body)` and keeps what
// it was sent; one request per connection.
class AnsweringServer {
 public:
  explicit AnsweringServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    listener_ = korvane::testing::loopback_listener(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char chunk[4096];
        std::size_t head_end;
        while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
          const auto n = ::read(fd, chunk, sizeof chunk);
          if (n <= 0) break;
          request.append(chunk, static_cast<std::size_t>(n));
        }
        if (head_end != std::string::npos) {
          std::size_t length = 0;
          if (const auto at = request.find("Content-Length: "); at != std::string::npos && at < head_end)
            length = std::stoul(request.substr(at + 16));
          while (request.size() < head_end + 4 + length) {
            const auto n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
          }
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
          }
          const std::string reply = answer_(request);
          (void)!::write(fd, reply.data(), reply.size());
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    });
  }
  ~AnsweringServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::function<std::string(const std::string&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string redirect_to(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// A request that carries a secret header follows a redirect only within its
// origin; to another one (another port is another origin) it stops before
// sending anything there.
TEST(Redirects, ASecretCarryingRequestStaysWithinItsOrigin) {
  AnsweringServer elsewhere([](const std::string&) { return ok_answer("elsewhere"); });
  struct Case {
    const char* name;
    int status;
    bool to_elsewhere;
    bool same_origin_only;
    const char* outcome;       // the answer's body, or "error"
    const char* second_method; // how the followed request went, "" when none did
  };
  const Case cases[] = {
      {"another origin, restricted", 307, true, true, "error", ""},
      {"another origin, unrestricted", 307, true, false, "elsewhere", "POST"},
      {"same origin keeps the POST on 307", 307, false, true, "home", "POST"},
      {"same origin goes on as GET after 303", 303, false, true, "home", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home_base;
    AnsweringServer home([&](const std::string& request) {
      if (request.rfind("POST /start ", 0) == 0)
        return redirect_to(c.status, c.to_elsewhere ? elsewhere.base() + "/next" : home_base + "/next");
      return ok_answer("home");
    });
    home_base = home.base();
    const auto before_elsewhere = elsewhere.requests().size();
    Options options;
    options.headers = {{"x-secret", "s3cret"}};
    options.same_origin_redirects = c.same_origin_only;
    std::string outcome;
    try {
      outcome = post_json(home.base() + "/start", R"({"q": 1})", options).body;
    } catch (const HttpError& e) {
      outcome = "error";
      EXPECT_NE(std::string(e.what()).find("a redirect to another origin was not followed: http://127.0.0.1:"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    const auto there = c.to_elsewhere ? elsewhere.requests() : home.requests();
    const std::size_t skip = c.to_elsewhere ? before_elsewhere : 1;  // home's first is the redirected one
    const std::vector<std::string> followed(there.begin() + static_cast<std::ptrdiff_t>(std::min(skip, there.size())),
                                            there.end());
    if (*c.second_method) {
      ASSERT_EQ(followed.size(), 1u);
      EXPECT_EQ(followed[0].rfind(std::string(c.second_method) + " /next ", 0), 0u) << followed[0];
    } else {
      EXPECT_TRUE(followed.empty()) << "nothing went to the other origin";
    }
  }
}

// libcurl's own text names only the proxy's address and calls it the
// server; a record that fails behind a proxy says which proxy it was.
TEST(ThroughAProxy, AFailureNamesTheProxyItWentThrough) {
  const struct {
    const char* url;
    int proxy_port;
    const char* libcurls_part;
  } rows[] = {
      {"http://records.proxy-test.invalid/api", dead_proxies.closed, "Couldn't connect to server"},
      {"https://records.proxy-test.invalid/api", dead_proxies.silent_port, "timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    Options options;
    options.connect_timeout = std::chrono::milliseconds(500);
    options.total_timeout = std::chrono::milliseconds(500);
    std::string text;
    try {
      post_json(row.url, "{}", options);
    } catch (const HttpError& e) {
      text = e.what();
    }
    EXPECT_NE(text.find(row.libcurls_part), std::string::npos) << text;
    EXPECT_NE(text.find("(through the proxy 127.0.0.1:" + std::to_string(row.proxy_port) + ")"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("pr0xy-Secret"), std::string::npos) << text;
  }
  // Loopback never goes through a proxy, so nothing is said of one.
  std::string direct;
  try {
    get("http://127.0.0.1:" + std::to_string(dead_proxies.closed) + "/x", Options{});
  } catch (const HttpError& e) {
    direct = e.what();
  }
  EXPECT_NE(direct.find("Couldn't connect"), std::string::npos) << direct;
  EXPECT_EQ(direct.find("proxy"), std::string::npos) << direct;
}

}  // namespace
}  // namespace korvane::http
