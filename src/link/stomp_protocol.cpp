/*
 * Builds outgoing frames by plain appending and turns one received message into a ParsedFrame.
 * Each builder writes the command line, its headers, a blank line and the closing NUL; only SEND
 * puts a body before that NUL. Parsing goes the other way: it cuts at the first blank line, reads
 * the command and headers above it and keeps the rest as the body. agreed_heart_beat then works on
 * such a parsed answer. The functions share no state.
 */
#include "link/stomp_protocol.hpp"

#include "common/python_json.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace korvane::link {
namespace {

// Returns a view into the caller's characters, so the result must not outlive them; a text of
// blanks alone shrinks to empty.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void append_headers(std::string& frame, const Headers& headers) {
  for (const auto& [name, value] : headers) frame.append(name).append(":").append(value).append("\n");
}

}  // namespace

std::string create_connect_frame(const Headers& headers) {
  std::string frame = "CONNECT\naccept-version:1.2,1.1\nheart-beat:10000,10000\n";
  append_headers(frame, headers);
  frame += "\n";
  // Added as a single character, because appending a literal would stop at its first NUL and add
  // nothing.
  frame.push_back('\0');
  return frame;
}

std::string create_subscribe_frame(std::string_view destination, std::string_view subscription_id) {
  std::string frame = "SUBSCRIBE\nid:";
  frame.append(subscription_id).append("\ndestination:").append(destination).append("\n\n");
  frame.push_back('\0');
  return frame;
}

std::string create_send_frame(std::string_view destination, const Json& value, const Headers& headers) {
  // The body is pure ASCII (non-ASCII is escaped), so its length in
  // characters is also its length in bytes.
  const std::string body = python_json::dumps(value);
  std::string frame = "SEND\ndestination:";
  frame.append(destination).append("\ncontent-type:application/json\ncontent-length:");
  // Counts the body alone, without the closing NUL.
  frame.append(std::to_string(body.size())).append("\n");
  append_headers(frame, headers);
  frame.append("\n").append(body);
  frame.push_back('\0');
  return frame;
}

std::string create_disconnect_frame(std::string_view receipt_id) {
  std::string frame = "DISCONNECT\nreceipt:";
  frame.append(receipt_id).append("\n\n");
  frame.push_back('\0');
  return frame;
}

ParsedFrame parse_stomp_frame(std::string_view text) {
  const auto split = text.find("\n\n");
  // Without a blank line the text is no frame; a lone newline sent as a heart-beat ends here too.
  if (split == std::string_view::npos) return {};
  const std::string_view head = text.substr(0, split);
  std::string_view body = text.substr(split + 2);

  ParsedFrame frame;
  // Where each name sits in frame.headers: a message may carry millions of
  // header lines, and a search through the list for each would take hours.
  std::unordered_map<std::string, std::size_t> position;
  std::size_t line_start = 0;
  bool first = true;
  // The comparison is <= so that an empty head still gets one pass, which sets an empty command.
  while (line_start <= head.size()) {
    const auto line_end = head.find('\n', line_start);
    const std::string_view line =
        head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
    if (first) {
      frame.command = std::string(line);
      first = false;
    } else {
      // Only the first colon divides the line, so "destination:/a:b" gives the value "/a:b".
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return {};
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      // A repeated name keeps its first place and its last value.
      const auto [it, added] = position.try_emplace(name, frame.headers.size());
      // The map holds its own copy of the name, so moving the name into the list leaves the key
      // intact.
      if (added) {
        frame.headers.emplace_back(std::move(name), std::move(value));
      } else {
        frame.headers[it->second].second = std::move(value);
      }
    }
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 1;
  }
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  frame.body = std::string(body);
  return frame;
}

std::optional<std::string> ParsedFrame::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string mask_key(std::string_view api_key) {
  // Eight characters, not bytes: never cut a UTF-8 sequence in half.
  std::size_t end = 0;
  // Each pass takes one lead byte and the continuation bytes (10xxxxxx) behind it, so a two-byte
  // letter counts once.
  for (int chars = 0; end < api_key.size() && chars < 8; ++chars) {
    ++end;
    while (end < api_key.size() && (static_cast<unsigned char>(api_key[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(api_key.substr(0, end)) + "...";
}

std::optional<std::chrono::milliseconds> agreed_heart_beat(const ParsedFrame& connected) {
  constexpr long long kOffered = 10000;  // what CONNECT says the agent can send
  constexpr long long kLongest = 86'400'000;
  const auto value = connected.header("heart-beat");
  if (!value) return std::nullopt;
  const auto comma = value->find(',');
  if (comma == std::string::npos) return std::nullopt;
  const std::string_view wanted_text = trim(std::string_view(*value).substr(comma + 1));
  long long wanted = 0;
  const auto [end, ec] = std::from_chars(wanted_text.data(), wanted_text.data() + wanted_text.size(), wanted);
  // The trimmed text must be one positive number to its last character: "0,0", "0,5x" and a value
  // too large for long long all give no interval.
  if (ec != std::errc() || end != wanted_text.data() + wanted_text.size() || wanted <= 0) return std::nullopt;
  // "0,5000" gives 10000 ms, "0,20000" gives 20000 ms, and anything above 86400000 ms is held to
  // that.
  return std::chrono::milliseconds(std::min(std::max(wanted, kOffered), kLongest));
}

}  // namespace korvane::link
