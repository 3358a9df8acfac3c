/*
 * Splits a multipart/form-data body into parts by searching for its boundary. multipart_boundary
 * gets the boundary out of the Content-Type value, and parse_multipart needs it together with the
 * body; both read header parameters through header_params. Input of the wrong form gives an empty
 * optional rather than an exception, and the parts own copies of their bytes.
 */
#include "devbackend/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::devbackend {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 0x7f can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Parameters of a header value such as `form-data; name="file"; filename="a.png"`.
// Quoted values may hold backslash escapes; names are compared in lower case.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  // The text before the first semicolon is the main value and is skipped. The example above gives
  // the pairs name, file and filename, a.png.
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    std::size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(value.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string val;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        // Drops the backslash and keeps the character after it, so an escaped quote becomes part
        // of the value instead of ending it.
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        val.push_back(value[pos++]);
      }
      // The search starts at the closing quote, so semicolons inside the quotes do not split the
      // value. With none left, pos becomes npos and the loop ends.
      pos = value.find(';', pos);
    } else {
      std::size_t end = value.find(';', pos);
      val = std::string(trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
      pos = end;
    }
    params.emplace_back(std::move(name), std::move(val));
  }
  return params;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  // Without a semicolon find gives npos, and substr then takes the whole value.
  std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return std::nullopt;
  for (auto& [name, value] : header_params(content_type))
    if (name == "boundary" && !value.empty()) return value;
  return std::nullopt;
}

std::optional<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, not to the content: in
  // "abc\r\n--X" the content is "abc".
  const std::string next_delimiter = "\r\n" + delimiter;
  std::vector<FormPart> parts;

  // The preamble (usually empty) ends at the first delimiter.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    pos = body.find(next_delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += next_delimiter.size();
  }
  for (;;) {
    // pos is at most body.size() here, so substr cannot throw. Whatever follows the closing
    // delimiter is ignored.
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    // A blank line must end the part's headers; a body cut off before it is refused.
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;

    FormPart part;
    part.content_type = "text/plain";
    bool has_disposition = false;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The last header line has no line break inside head, so npos there empties head and ends
      // the loop.
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string name = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        if (lower(trim(value.substr(0, value.find(';')))) != "form-data") return std::nullopt;
        has_disposition = true;
        for (auto& [pname, pvalue] : header_params(value)) {
          if (pname == "name") part.name = pvalue;
          if (pname == "filename") part.filename = pvalue;
        }
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) return std::nullopt;

    std::size_t content_start = head_end + 4;
    // Content runs to the next delimiter whatever bytes it holds. Empty content still needs the
    // delimiter's own line break after the blank line.
    std::size_t content_end = body.find(next_delimiter, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;
    part.content = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    // Leaves pos just behind the delimiter, where the loop expects either "--" or the line break
    // of another part.
    pos = content_end + next_delimiter.size();
  }
}

}  // namespace korvane::devbackend
