#pragma once
// Writes a registered body to the connection by hand, so that a transfer can
// stall or break off in the middle of the body (a normal response is written
// whole by Beast and could do neither). Included by dev_backend.cpp only.

#include "devbackend/served_files.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

namespace korvane::devbackend::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline asio::awaitable<void> sleep_for(double seconds) {
  if (seconds <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class Stream>
void drop(Stream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
}

/// Writes `data`, at `bytes_per_second` in slices a tenth of a second apart
/// when that is set. False when the connection failed.
template <class Stream>
asio::awaitable<bool> write_paced(Stream& stream, std::string_view data, std::size_t bytes_per_second) {
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  const std::size_t slice = bytes_per_second ? std::max<std::size_t>(bytes_per_second / 10, 1) : data.size();
  for (std::size_t at = 0; at < data.size(); at += slice) {
    if (at > 0) co_await sleep_for(0.1);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data.substr(at, slice)), tuple);
    if (ec) co_return false;
  }
  co_return true;
}

/// Sends `file` as the answer to `req`. Answers whether the connection may
/// carry the next request.
template <class Stream, class Request>
asio::awaitable<bool> deliver_served(Stream& stream, const Request& req, const ServedFile& file,
                                     std::string_view server_name) {
  namespace http = beast::http;
  co_await sleep_for(file.delay_seconds);
  if (file.drop_before_head) {
    drop(stream);
    co_return false;
  }
  const bool keep_alive = req.keep_alive() && !file.pause_after_bytes;
  std::string head = "HTTP/1.1 " + std::to_string(file.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(file.status))) + "\r\n";
  head += "Server: " + std::string(server_name) + "\r\n";
  head += "Content-Type: " + file.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(file.body.size()) + "\r\n";
  for (const auto& [name, value] : file.headers) head += name + ": " + value + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  const bool with_body = req.method() != http::verb::head;
  const std::string_view body = with_body ? std::string_view(file.body) : std::string_view();
  const std::size_t first = std::min(body.size(), file.pause_after_bytes.value_or(body.size()));
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  const std::size_t at_once = file.bytes_per_second ? 0 : first;
  auto [ec, n] = co_await asio::async_write(
      stream, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body.data(), at_once)}, tuple);
  if (ec) co_return false;
  if (!co_await write_paced(stream, body.substr(at_once, first - at_once), file.bytes_per_second)) co_return false;
  if (file.pause_after_bytes && with_body) {
    co_await sleep_for(file.pause_seconds);
    if (file.drop_after_pause) {
      drop(stream);
      co_return false;
    }
    if (!co_await write_paced(stream, body.substr(first), file.bytes_per_second)) co_return false;
  }
  if (!keep_alive) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  co_return keep_alive;
}

}  // namespace korvane::devbackend::detail
