// The CDN uploader against the reference backend's upload endpoint.

#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"
#include "reporting/cdn_service.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include "backend_suite.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::reporting {
namespace {

namespace fs = std::filesystem;
using devbackend::DevBackend;
using devbackend::Fault;

// Both lengths are given because the second literal contains a zero byte: 6 + 1 + 4 makes 11, and
// without the length the text would end after "pixels". The upload test thereby also proves that
// binary content passes unchanged.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("pixels\0data", 11);

// Answers exactly one HTTP request with a fixed reply: the one CDN answer the
// reference backend has no knob for (status 200 with a "data" object that
// holds no "cdnUrl").
class OneReplyServer {
 public:
  // The listener is open and port_ is filled in before the thread starts, so serve() finds a valid
  // descriptor and url() is usable as soon as the constructor returns.
  explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = korvane::testing::loopback_listener(1, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. Shutting the listener down wakes a thread still waiting in accept when no
  // request came; the join then waits for serve() to finish, and only afterwards is the descriptor
  // closed, so its number cannot be reused while the thread may still touch it.
  ~OneReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    // Reached when the listener was shut down before a client connected; there is nobody to
    // answer.
    if (client < 0) return;
    std::string request;
    char buf[4096];
    // Read the head, then as many body bytes as Content-Length announces.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      // Zero means that the client closed the connection, a negative value an error; either ends
      // the reading.
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto head_end = request.find("\r\n\r\n");
    std::size_t length = 0;
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
    // digits. Without the header the length stays 0 and no body is awaited.
    if (auto pos = request.find("Content-Length: "); pos != std::string::npos) length = std::stoul(request.substr(pos + 16));
    // The first loop may already have read part of the body, so the total is compared: a head of
    // 200 bytes with a length of 500 is complete at 704, the 4 being the blank line. Closing a
    // socket with unread input can reset the connection and cost the client the reply.
    while (head_end != std::string::npos && request.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The length is taken from the reply itself, so the client knows where the body ends; for
    // {"data": {}} it is 12.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The base class receives the uploader's logger name, and the tests read what was logged there
// through memory_.
class CdnTest : public test::BackendSuiteTest {
 protected:
  CdnTest() : BackendSuiteTest(CdnService::kLoggerName) {}

  void SetUp() override {
    BackendSuiteTest::SetUp();
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("korvane-cdn-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    shot_ = dir_ / "0f8fad5b-d9cb-469f-a165-70867728950e.png";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test uploads it.
    std::ofstream(shot_, std::ios::binary) << kPng;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, shot_;
};


TEST_F(CdnTest, UploadReturnsTheAddressSendsOnePngPartAndRemovesTheFile) {
  CdnService cdn(backend_->cdn_base_url());
  const std::string url = cdn.upload_screenshot("1", "10", shot_);
  EXPECT_EQ(url.rfind(backend_->http_base_url() + "/cdn/files/", 0), 0u) << url;
  EXPECT_FALSE(fs::exists(shot_));

  const auto uploads = backend_->uploads();
  ASSERT_FALSE(uploads.empty());
  // The newest upload is examined, so earlier ones in the backend's list do not matter.
  const auto& u = uploads.back();
  EXPECT_EQ(u.path, "/cdn/file/1/10");
  EXPECT_EQ(u.field_name, "file");
  EXPECT_EQ(u.filename, shot_.filename().string());
  EXPECT_EQ(u.content_type, "image/png");
  EXPECT_EQ(u.bytes, kPng);
  EXPECT_EQ(u.cdn_url, url);

  const auto lines = memory_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO Starting upload to CDN. URL: " + backend_->cdn_base_url() + "/1/10, File: " + shot_.string());
  EXPECT_EQ(lines[1], "INFO CDN upload request completed. Status Code: 200");
  EXPECT_EQ(lines[2], "INFO Successfully uploaded to CDN. CDN_URL: " + url);
}

TEST_F(CdnTest, OkWithoutAddressReturnsEmptyTextAndKeepsTheFile) {
  // The server outlives the uploader that talks to it, as locals are destroyed in reverse order.
  OneReplyServer cdn_host(R"({"data": {}})");
  CdnService cdn(cdn_host.url() + "/cdn/file");
  // A 200 answer without an address is the one incomplete answer that does not raise: the caller
  // gets empty text, and the file stays on disk.
  EXPECT_EQ(cdn.upload_screenshot("1", "10", shot_), "");
  EXPECT_TRUE(fs::exists(shot_));
  EXPECT_EQ(memory_->lines().back(), "WARNING Response status is 200, but 'cdnUrl' field is missing.");
}

// The prefix serves twice: the exception's text must begin with it, and so must the logged line
// after "ERROR ".
struct FailureCase {
  const char* name;
  Fault fault;
  std::string error_prefix;
};

TEST_F(CdnTest, EveryOtherAnswerRaisesAndKeepsTheFile) {
  // The last two rows have status 200 and well-formed JSON but are refused while parsing: 100,000
  // levels exceed the limit of 1000, and 1e999 is beyond the range of a double, which ends near
  // 1.8e308.
  const std::vector<FailureCase> cases = {
      {"201", Fault{.status = 201}, "CDN upload failed. Status Code: 201, Message: {"},
      {"500", Fault{.status = 500}, "CDN upload failed. Status Code: 500, Message: {"},
      {"200 empty body", Fault{.status = 200, .empty_body = true}, "Failed to parse CDN response JSON. Error: "},
      {"200 html", Fault{.status = 200, .non_json_body = true}, "Failed to parse CDN response JSON. Error: "},
      {"200 data null", Fault{.status = 200}, "Unexpected CDN response ('data' is not an object)"},
      {"dropped", Fault{.drop_connection = true}, "CDN upload request failed. Error: "},
      // The reply's members were copied, and a copy recurses once per level.
      {"200 data nested 100,000 deep",
       Fault{.status = 200, .body = R"({"data": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
       "Failed to parse CDN response JSON. Error: [json.exception.parse_error.101] parse error: the text nests deeper "
       "than 1000 levels"},
      {"200 huge number", Fault{.status = 200, .body = R"({"data": {"cdnUrl": 1e999}})"},
       "Failed to parse CDN response JSON. Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand for each case so that the screenshot is written anew and the case does not
    // depend on what the previous one left behind.
    SetUp();
    backend_->set_fault("/cdn/file/", c.fault);
    CdnService cdn(backend_->cdn_base_url());
    try {
      cdn.upload_screenshot("1", "10", shot_);
      // Reached only when the upload returned normally. This records a failure without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const CdnUploadError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error_prefix, 0), 0u) << e.what();
      // The same text is logged at error level.
      EXPECT_EQ(memory_->lines().back().rfind("ERROR " + c.error_prefix, 0), 0u) << memory_->lines().back();
    }
    EXPECT_TRUE(fs::exists(shot_));
  }
}

TEST_F(CdnTest, MissingFileRaisesFileNotFoundAndSendsNothing) {
  // Compared as a difference, so uploads made earlier do not disturb the check that nothing was
  // sent.
  const auto before = backend_->uploads().size();
  CdnService cdn(backend_->cdn_base_url());
  const fs::path missing = dir_ / "nope.png";
  try {
    cdn.upload_screenshot("1", "10", missing);
    ADD_FAILURE() << "no exception";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Screenshot file not found: " + missing.string());
  }
  // The whole log is compared, hence before the second call below, which fails as well.
  EXPECT_EQ(memory_->lines(), std::vector<std::string>{"ERROR Screenshot file not found: " + missing.string()});
  EXPECT_THROW(cdn.upload_screenshot("1", "10", dir_), FileNotFoundError);  // a directory is no file
  EXPECT_EQ(backend_->uploads().size(), before);
}

}  // namespace
}  // namespace korvane::reporting
