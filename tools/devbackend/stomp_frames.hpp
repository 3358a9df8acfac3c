#pragma once
// Server-side reading of STOMP frames. Unlike the agent's own parser this one
// is lenient in the way real brokers are (CR LF line ends, leading heart-beat
// line ends, bytes after the NUL), because its job is to show tests what the
// agent really sent rather than to reject it.

#include "devbackend/dev_backend.hpp"

#include <optional>
#include <string_view>

namespace korvane::devbackend {

/// True for a message made only of line ends (a heart-beat).
bool is_heartbeat(std::string_view text);

/// The frame, or nothing when the text is no frame (no empty line after the
/// headers, a header line without ":", an empty or lower-case command).
std::optional<Frame> parse_frame(std::string_view text);

}  // namespace korvane::devbackend
