/*
 * Opens an HTTP CONNECT tunnel on a TCP stream that already reaches the proxy, so that the caller
 * can go on with its own handshakes over the same stream. One request goes out and one answer
 * header is read; the coroutine completes normally only on a 2xx status with no surplus bytes
 * behind it. No timer is armed here, so the caller must set the stream's expiry before awaiting.
 */
#include "link/proxy_tunnel.hpp"

#include "link/stomp_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace korvane::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Errors come back as the first tuple element instead of being thrown, which lets
// open_proxy_tunnel word them through its failed helper.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a proxy says goes into an error line: printable ASCII only.
std::string printable(std::string_view text) {
  std::string out;
  // Bytes from 0x80 up fail one of the two comparisons whether char is signed or not, so they
  // become '?' as well.
  for (const char c : text.substr(0, 200)) out += c >= 0x20 && c < 0x7F ? c : '?';
  return out;
}

}  // namespace

std::string basic_credentials(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    // Without the unsigned cast, a byte above 0x7F would sign-extend and overwrite the bits of the
    // bytes before it.
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    // n input bytes give n + 1 characters, the rest is padding: "a:b" becomes "YTpi", "a:" becomes
    // "YTo=".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

asio::awaitable<void> open_proxy_tunnel(beast::tcp_stream& stream, const proxy::Server& via, const std::string& host,
                                        const std::string& port, std::chrono::seconds limit) {
  // A colon in the host marks an IPv6 literal, which needs brackets to set it apart from the port:
  // ::1 and 443 give [::1]:443.
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  const std::string proxy_name = "the proxy " + via.address();
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (via.has_credentials()) {
    request += "Proxy-Authorization: Basic " + basic_credentials(via.username, via.password) + "\r\n";
  }
  request += "\r\n";

  auto failed = [&](const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) {
      return LinkError("proxy", proxy_name + " did not answer CONNECT " + authority + " within " +
                                    std::to_string(limit.count()) + " s",
                       ec);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) {
      return LinkError("proxy", proxy_name + " closed the connection without answering CONNECT " + authority, ec);
    }
    return LinkError("proxy", proxy_name + " gave no readable answer to CONNECT " + authority + ": " + ec.message(),
                     ec);
  };

  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), use_tuple);
  (void)written;
  if (wec) throw failed(wec);

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Bounds what a proxy can make the agent buffer; a longer header ends as a read error.
  parser.header_limit(16 * 1024);
  parser.skip(true);  // a 2xx answer to CONNECT has no body: the tunnel follows
  // The read may take in bytes past the header; those stay in buffer and are checked at the end.
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  (void)read;
  if (rec) throw failed(rec);

  const auto& answer = parser.get();
  const unsigned status = answer.result_int();
  if (status < 200 || status > 299) {
    const std::string status_line = "HTTP/" + std::to_string(answer.version() / 10) + "." +
                                    std::to_string(answer.version() % 10) + " " + std::to_string(status) +
                                    (answer.reason().empty() ? "" : " " + printable(answer.reason()));
    throw LinkError("proxy", proxy_name + " refused CONNECT " + authority + ": " + status_line);
  }
  // The backend speaks only after the agent's handshake: bytes already here
  // would be the proxy's, and would corrupt the stream.
  if (buffer.size() != 0) {
    throw LinkError("proxy", proxy_name + " sent data after its answer to CONNECT " + authority);
  }
}

}  // namespace korvane::link
