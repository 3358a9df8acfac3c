// The CDN: multipart uploads of one file each, and the files served back at
// the addresses handed out.
#include "devbackend/server.hpp"

#include "common/http_client.hpp"
#include "common/uuid.hpp"
#include "devbackend/multipart.hpp"

namespace korvane::devbackend {

// An empty result means that the path is under neither prefix, so the caller can go on looking.
// Under a known prefix a wrong method is answered here. The slash at the end keeps the two apart:
// "/cdn/files/x" does not start with "/cdn/file/".
std::optional<Response> DevBackend::Impl::route_cdn(const Request& req, const std::string& path) {
  if (auto rest = after_prefix(path, "/cdn/file/")) {
    if (req.method() != http::verb::post) return method_not_allowed(req, "POST");
    return upload(req, path, *rest);
  }
  if (auto rest = after_prefix(path, "/cdn/files/")) {
    if (!is_get(req)) return method_not_allowed(req, "GET");
    return cdn_file(req, *rest);
  }
  return std::nullopt;
}

// Each check returns before anything is stored, so a refused upload leaves no trace in the
// records.
Response DevBackend::Impl::upload(const Request& req, const std::string& path, std::string_view rest) {
  auto segments = split(rest, '/');
  if (segments.size() != 2 || segments[0].empty() || segments[1].empty())
    return json(req, 404, backend_error("No handler found for POST " + path));
  auto boundary = multipart_boundary(req[http::field::content_type]);
  if (!boundary) return json(req, 415, backend_error("Content-Type must be multipart/form-data"));
  auto parts = parse_multipart(req.body(), *boundary);
  if (!parts) return json(req, 400, backend_error("Malformed multipart body"));
  // The pointers refer to elements of parts, which must stay unchanged while they are used. Parts
  // without a file name are ordinary form fields and do not count as files.
  std::vector<const FormPart*> files;
  for (const auto& part : *parts)
    if (part.filename) files.push_back(&part);
  if (files.empty() || files.front()->name != "file")
    return json(req, 400, backend_error("Required part 'file' is not present."));
  if (files.size() > 1) return json(req, 400, backend_error("Exactly one file is expected"));
  const FormPart& part = *files.front();

  // Only the last component of the client's file name is kept: it becomes
  // part of the served address.
  std::string filename = *part.filename;
  // Both kinds of slash are cut at, so "C:\docs/a.txt" becomes "a.txt".
  if (auto slash = filename.find_last_of("/\\"); slash != std::string::npos) filename = filename.substr(slash + 1);
  // A URL client would resolve "." or ".." away as a path step, and the address would no longer
  // lead to the file.
  if (filename.empty() || filename == "." || filename == "..") filename = "file";
  std::string id = uuid::uuid4();
  std::string url = base_url("http", "https") + "/cdn/files/" + id + "/" + korvane::http::encode_path_segment(filename);
  // The upload record keeps the name exactly as the client sent it, while the stored file keeps
  // the shortened one that cdn_file compares.
  change([&] {
    uploads_.push_back(Upload{path, *part.filename, part.content, part.name, part.content_type, url});
    cdn_files_[id] = StoredFile{filename, part.content_type, part.content};
  });
  return json(req, 200, Json{{"data", Json{{"cdnUrl", url}}}});
}

Response DevBackend::Impl::cdn_file(const Request& req, std::string_view rest) {
  auto segments = split(rest, '/');
  // The address was percent-encoded when handed out, so the name is decoded before the comparison.
  // A wrong number of segments or a failed decoding leaves it empty and ends in a 404.
  auto name = segments.size() == 2 ? pct_decode(segments[1]) : std::nullopt;
  // The file is copied out inside locked, so the response can be built afterwards without touching
  // the shared map.
  std::optional<StoredFile> file = locked([&]() -> std::optional<StoredFile> {
    if (!name) return std::nullopt;
    auto it = cdn_files_.find(std::string(segments[0]));
    if (it == cdn_files_.end() || it->second.filename != *name) return std::nullopt;
    return it->second;
  });
  if (!file) return json(req, 404, backend_error("File not found"));
  return make_response(req, http::status::ok, file->bytes, file->content_type);
}

}  // namespace korvane::devbackend
