#pragma once
// Reading multipart/form-data bodies (RFC 7578), enough for the CDN's
// one-file uploads: parts with their name, file name, content type and bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::devbackend {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present only for file parts
  std::string content_type;             // "text/plain" when the part names none
  std::string content;
};

/// The boundary parameter of a multipart Content-Type value, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

/// The parts, or nothing when the body is not well-formed for that boundary.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace korvane::devbackend
