/*
 * Picks a per-user base directory from the environment: the first variable that is set and not
 * empty decides, and the temporary directory is the last resort. If that lookup fails too, the
 * result is an empty path, which callers must expect.
 */
#include "platform/directories.hpp"

#include "platform/environment.hpp"
#include "platform/text.hpp"

namespace korvane::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> non_empty(const char* name) {
  auto v = get_env(name);
  // An empty variable counts as undefined; an empty HOME would otherwise give the relative path
  // ".cache".
  if (!v || v->empty()) return std::nullopt;
  return path_from_utf8(*v);
}

fs::path temp_or_empty() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? fs::path() : t;
}

}  // namespace

fs::path user_cache_dir() {
#if defined(_WIN32)
  if (auto d = non_empty("LOCALAPPDATA")) return *d;
#elif defined(__APPLE__)
  if (auto home = non_empty("HOME")) return *home / "Library" / "Caches";
#else
  if (auto d = non_empty("XDG_CACHE_HOME")) return *d;
  if (auto home = non_empty("HOME")) return *home / ".cache";
#endif
  return temp_or_empty();
}

fs::path user_data_dir() {
#if defined(_WIN32)
  if (auto d = non_empty("LOCALAPPDATA")) return *d;
#elif defined(__APPLE__)
  if (auto home = non_empty("HOME")) return *home / "Library" / "Application Support";
#else
  if (auto d = non_empty("XDG_DATA_HOME")) return *d;
  if (auto home = non_empty("HOME")) return *home / ".local" / "share";
#endif
  return temp_or_empty();
}

}  // namespace korvane::platform
