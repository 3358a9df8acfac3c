// The run report at /runs, and the agent's local screenshots it shows.
#include "devbackend/server.hpp"

#include "common/http_client.hpp"
#include "devbackend/run_report.hpp"

#include <algorithm>

namespace korvane::devbackend {

namespace {

// Serves both as the route prefix and as the start of the addresses built by
// local_screenshot_address, so the links in the page lead back to route_run_report.
constexpr std::string_view kLocalShots = "/runs/screenshots/";

}  // namespace

std::optional<Response> DevBackend::Impl::route_run_report(const Request& req, const std::string& path) {
  if (path != "/runs" && path != "/runs/" && !path.starts_with(kLocalShots)) return std::nullopt;
  if (!is_get(req)) return method_not_allowed(req, "GET");
  if (auto rest = after_prefix(path, kLocalShots)) return static_file(req, screenshot_root(), *rest, false);

  RunReportInput input;
  // The records are copied here so that the page is rendered afterwards from the copies. Each log
  // index must also exist in the matching list of arrival times.
  locked([&] {
    for (std::size_t i = 0; i < logs_.size(); ++i) input.runs.push_back({logs_[i], log_times_[i]});
    for (std::size_t i = 0; i < details_.size(); ++i) input.steps.push_back({details_[i], detail_times_[i]});
    input.requests = pushed_;
  });
  std::map<std::string, std::string> uploaded;  // CDN address -> its path on this server
  const std::string base = base_url("http", "https");
  locked([&] {
    for (const auto& u : uploads_)
      uploaded.emplace(u.cdn_url, u.cdn_url.starts_with(base) ? u.cdn_url.substr(base.size()) : u.cdn_url);
  });
  // An uploaded picture is preferred over the local file. The lambda refers to locals of this
  // method, so it must not outlive the call.
  input.image_address = [&](const std::string& shot) -> std::optional<std::string> {
    if (auto it = uploaded.find(shot); it != uploaded.end()) return it->second;
    return local_screenshot_address(shot);
  };
  return make_response(req, http::status::ok, render_run_report(input), "text/html; charset=utf-8");
}

fs::path DevBackend::Impl::screenshot_root() const {
  // Looked up on each use: the agent creates the directory with its first screenshot.
  if (opts.screenshot_dir.empty()) return {};
  std::error_code ec;
  fs::path root = fs::canonical(opts.screenshot_dir, ec);
  return ec ? fs::path() : root;
}

void DevBackend::Impl::note_pushed(const std::string& body) {
  // Parsing does not throw here: a body that is not JSON is left out of the report's requests.
  Json message = Json::parse(body, nullptr, false);
  if (!message.is_discarded()) change([&] { pushed_.push_back(std::move(message)); });
}

std::optional<std::string> DevBackend::Impl::local_screenshot_address(const std::string& shot) const {
  // Only files inside the configured directory are ever shown.
  const fs::path root = screenshot_root();
  if (root.empty()) return std::nullopt;
  const fs::path file(shot);
  if (!file.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Links and ".." are resolved before the comparison, since the root is in canonical form too.
  const fs::path real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // The comparison goes by path component, not by character: with root "/tmp/shots",
  // "/tmp/shots2/a.png" differs at the second name, while "/tmp/shots/a/b.png" leaves "a" and "b".
  auto [root_end, real_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (root_end != root.end() || real_it == real.end()) return std::nullopt;
  std::string address(kLocalShots);
  // Components are encoded one by one so that the slashes between them stay separators.
  for (bool first = true; real_it != real.end(); ++real_it, first = false)
    address += (first ? "" : "/") + korvane::http::encode_path_segment(real_it->string());
  return address;
}

}  // namespace korvane::devbackend
