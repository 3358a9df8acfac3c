// Any text message the WebSocket hands over, read as a STOMP frame.
#include "link/stomp_protocol.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto frame = korvane::link::parse_stomp_frame(text);
  if (frame.ok()) {
    // A parsed frame always has a body, and the frame's NULs are not part of it.
    if (!frame.body || (!frame.body->empty() && frame.body->back() == '\0')) __builtin_trap();
    // header() searches the list, so only the first few are looked up: the
    // check must not make a long frame slow when the parser is not.
    const std::size_t checked = std::min<std::size_t>(frame.headers.size(), 32);
    for (std::size_t i = 0; i < checked; ++i) {
      if (frame.header(frame.headers[i].first) != frame.headers[i].second) __builtin_trap();
    }
  } else if (!frame.headers.empty() || frame.body) {
    __builtin_trap();
  }
  (void)korvane::link::mask_key(text);
  return 0;
}
