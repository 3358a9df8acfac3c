// Whatever a peer answers over HTTP, read by the clients that talk to the
// backend's REST API, the CDN (a multipart upload) and the model service.
// A loopback server in this process sends the input, byte for byte, as the
// whole answer (status line, headers and body) and closes the connection;
// the first byte picks the client call. Every call must come back with a
// result or its documented error, never anything else.
#include "ai/gemini_service.hpp"
#include "model/records.hpp"
#include "reporting/cdn_service.hpp"
#include "reporting/backend_logs.hpp"

#include <boost/asio.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;
namespace reporting = korvane::reporting;
namespace ai = korvane::ai;
namespace model = korvane::model;

/// Answers each connection with the current input after reading the request.
class AnswerServer {
 public:
  AnswerServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void set_answer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) continue;
      read_request(socket);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  // The head, then as much body as Content-Length says, unless the client
  // waits for "100 Continue": then the answer goes out at once.
  static void read_request(tcp::socket& socket) {
    std::string request;
    boost::system::error_code ec;
    const std::size_t head_end = asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    std::string head = request.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("expect: 100-continue") != std::string::npos) return;
    const auto at = head.find("content-length:");
    if (at == std::string::npos) return;
    const std::size_t length = std::stoul(head.substr(at + 15));
    if (request.size() - head_end < length) {
      asio::read(socket, asio::dynamic_buffer(request), asio::transfer_exactly(length - (request.size() - head_end)),
                 ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::string answer_;
  std::thread thread_;
};

struct Clients {
  AnswerServer server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  korvane::http::Options options = [] {
    korvane::http::Options o;
    // Answers that stop early close the connection; this bounds the rest.
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.total_timeout = std::chrono::milliseconds(5000);
    return o;
  }();
  reporting::TestLogService logs{base, options};
  reporting::CdnService cdn{base, options};
  ai::GenerativeModel model{"m", "k", base, std::chrono::seconds(5)};
  fs::path screenshot = fs::temp_directory_path() / ("fuzz_http_answers_" + std::to_string(port()) + ".png");

  unsigned short port() const { return server.port(); }
};

Clients& clients() {
  static Clients* c = new Clients();  // never destroyed: its server thread runs until exit
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Clients& c = clients();
  c.server.set_answer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  switch (data[0] % 6) {
    case 0:
      (void)c.logs.map_and_post_test_log(model::TestLog{1, "RUNNING", "r", 2, 3, "s"});
      break;
    case 1:
      (void)c.logs.map_and_post_test_log_detail(
          model::TestLogDetail{std::nullopt, "SUCCESS", std::nullopt, "log", 4, "r", 0.5, "s", std::nullopt});
      break;
    case 2:
      (void)c.logs.map_and_post_global_param(model::ProjectGlobalParamDTO{std::nullopt, 3, "k", "v"});
      break;
    case 3:
      (void)c.logs.get_param_by_project_id_and_key(3, "k");
      break;
    case 4: {
      std::ofstream(c.screenshot, std::ios::binary) << "\x89PNG\r\n\x1a\n";
      try {
        (void)c.cdn.upload_screenshot("1", "2", c.screenshot);
      } catch (const reporting::CdnUploadError&) {
      }
      break;
    }
    case 5:
      try {
        (void)c.model.generate_content("prompt").text();
      } catch (const ai::GeminiError&) {
      }
      break;
  }
  return 0;
}
