// The page server: test pages, the same files as downloads, and the option
// lists a remote-data dropdown searches.
#include "devbackend/server.hpp"

#include "common/http_client.hpp"

#include <algorithm>

namespace korvane::devbackend {

namespace {

// Goes by the last extension in lower case: "A.PNG" is image/png, while "a.tar.gz" is looked up as
// ".gz" and falls back to application/octet-stream.
std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},   {".xml", "application/xml"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},              {".pdf", "application/pdf"},
      {".zip", "application/zip"},           {".jmx", "application/xml"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

// /pages/ and /files/ serve the same tree and differ only in the last argument, which turns the
// file into a download. Nothing is returned for paths outside the three prefixes.
std::optional<Response> DevBackend::Impl::route_pages(const Request& req, const std::string& path) {
  if (auto rest = after_prefix(path, "/pages/")) {
    if (!is_get(req)) return method_not_allowed(req, "GET");
    return static_file(req, pages_root, *rest, false);
  }
  if (auto rest = after_prefix(path, "/files/")) {
    if (!is_get(req)) return method_not_allowed(req, "GET");
    return static_file(req, pages_root, *rest, true);
  }
  if (auto rest = after_prefix(path, "/select2/")) {
    if (!is_get(req)) return method_not_allowed(req, "GET");
    // The search text comes from the raw request target; a missing "q" searches for the empty
    // text, while an unknown list name gets a 404.
    std::string_view target = req.target();
    const auto q = target.find('?');
    const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (auto found = option_lists_.search(*rest, query_value(query, "q").value_or(""))) return json(req, 200, *found);
    return json(req, 404, backend_error("No option list " + std::string(*rest)));
  }
  return std::nullopt;
}

// A file inside `root`, named by percent-encoded segments: nothing leads out of it.
Response DevBackend::Impl::static_file(const Request& req, const fs::path& root, std::string_view rest,
                                       bool attachment) {
  // Every refusal gives this same answer, so a client cannot tell a forbidden name from a missing
  // file.
  auto not_found = [&] { return json(req, 404, backend_error("File not found")); };
  // With no root there are no pages to serve; joining onto an empty path would look in the working
  // directory.
  if (root.empty()) return not_found();
  fs::path file = root;
  std::string last;
  for (std::string_view raw : split(rest, '/')) {
    // Decoding comes after splitting, so "a%2Fb" yields one segment with a slash in it and is
    // refused instead of acting as two segments. The explicit length 3 keeps the NUL in the set of
    // refused characters, where a plain literal would stop before it.
    auto segment = pct_decode(raw);
    if (!segment || segment->empty() || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string("/\\\0", 3)) != std::string::npos)
      return not_found();
    file /= *segment;
    last = *segment;
  }
  // A link inside the tree must not lead out of it either.
  std::error_code ec;
  // canonical resolves the links and fails when the file does not exist.
  fs::path real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec)) return not_found();
  // Compares component by component, not as text: the root /srv/pages does not match
  // /srv/pages2/a. The root must already be in canonical form, or files inside it are refused as
  // well.
  auto [root_end, real_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (root_end != root.end()) return not_found();
  std::string bytes;
  try {
    bytes = read_file(real);
  } catch (const std::exception&) {
    return not_found();
  }
  // The type follows the resolved file, but the download name below is the last segment the client
  // asked for.
  Response res = make_response(req, http::status::ok, std::move(bytes), content_type_for(real));
  if (attachment) {
    // The plain name keeps only printable ASCII without quotes and backslashes, so "Giriş.pdf"
    // becomes "Giri.pdf". The full name goes into filename* for clients that read it.
    std::string plain;
    for (char c : last)
      if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x7f)
        plain.push_back(c);
    res.set(http::field::content_disposition,
            "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + korvane::http::encode_path_segment(last));
  }
  return res;
}

}  // namespace korvane::devbackend
