/*
 * Turns STOMP frames into text and back, and looks up headers on recorded frames and REST
 * requests. The functions keep no state between calls. parse_frame copies what it keeps, so a
 * Frame may outlive the text it came from.
 */
#include "devbackend/stomp_frames.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::devbackend {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  // The size test must come first, since std::equal reads as many characters of b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> Frame::header(std::string_view name) const {
  // The first match wins when a header is repeated, and case counts here, unlike in
  // RestRequest::header.
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<std::string> RestRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equals_ignore_case(n, name)) return v;
  return std::nullopt;
}

// Names and values are written unescaped, so a line end inside one would split the header.
std::string build_frame(const Frame& frame, bool crlf) {
  const char* eol = crlf ? "\r\n" : "\n";
  std::string out = frame.command + eol;
  for (const auto& [name, value] : frame.headers) out += name + ":" + value + eol;
  out += eol;
  out += frame.body;
  // Appending "\0" as a C string would add nothing, hence push_back.
  out.push_back('\0');
  return out;
}

bool is_heartbeat(std::string_view text) {
  // all_of is true for empty text, so that case is excluded first.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; });
}

// Line ends go before NULs at the tail, so a body "hi\n" followed by NUL and "\n" keeps its own
// line end.
std::optional<Frame> parse_frame(std::string_view text) {
  // Line ends before a frame are heart-beats; line ends after its NUL are allowed.
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);

  Frame frame;
  bool have_command = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;  // the empty line never came
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (!have_command) {
      if (line.empty() || !std::all_of(line.begin(), line.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return std::nullopt;
      frame.command = std::string(line);
      have_command = true;
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Only the first colon splits: "a:b:c" gives name "a" and value "b:c".
    frame.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  frame.body = std::string(text.substr(pos));
  return frame;
}

}  // namespace korvane::devbackend
