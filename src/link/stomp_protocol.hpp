#pragma once
// The STOMP dialect the agent speaks with the backend: a handful of frames,
// written and parsed here by hand. Lines end with a single LF, header values
// are written unchanged (no STOMP escaping), and every frame ends with NUL.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::link {

using Json = nlohmann::ordered_json;
/// Extra headers in the order they are written.
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string create_connect_frame(const Headers& headers = {});
std::string create_subscribe_frame(std::string_view destination, std::string_view subscription_id = "sub-1");
/// The body is the agent's JSON text of `value`; a text value becomes a JSON string.
std::string create_send_frame(std::string_view destination, const Json& value, const Headers& headers = {});
std::string create_disconnect_frame(std::string_view receipt_id = "receipt-123");

struct ParsedFrame {
  std::optional<std::string> command;  // none on failure
  Headers headers;                     // in order of first appearance
  std::optional<std::string> body;     // none on failure

  bool ok() const { return command.has_value(); }
  /// The header's value (the last one when it was repeated), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

/// One received text message. The failure result has no command, no headers
/// and no body. Content-length is not honoured and CR LF is not understood.
ParsedFrame parse_stomp_frame(std::string_view text);

/// How often the agent must send something once CONNECTED answered its
/// offer ("heart-beat:10000,10000"): the larger of its 10000 ms and what the
/// server's header asks to receive, as STOMP agrees heart-beats; nothing
/// when the server wants none (0, or no readable header).
std::optional<std::chrono::milliseconds> agreed_heart_beat(const ParsedFrame& connected);

/// The API key as any console or log line may show it: first 8 characters and "...".
std::string mask_key(std::string_view api_key);

}  // namespace korvane::link
