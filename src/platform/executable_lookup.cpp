/*
 * Looks a program name up in a list of directories and returns the first candidate that passes
 * is_executable_file. The name is first expanded into the file names to try, then each is joined
 * to each directory in turn. A name with a directory part skips the list, and an empty path means
 * that nothing was found.
 */
#include "platform/executable_lookup.hpp"

#include "platform/environment.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvane::platform {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_list(std::string_view list, char separator) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto at = list.find(separator);
    // Without a further separator, at is npos and substr takes the whole rest. ":/bin::/usr/bin"
    // gives "/bin" and "/usr/bin".
    const auto part = list.substr(0, at);
    if (!part.empty()) parts.emplace_back(part);
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return parts;
}

#ifdef _WIN32
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::vector<std::string> executable_extensions() {
  auto list = split_list(get_env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ';');
  for (auto& e : list) e = upper(e);
  return list;
}
#endif

bool has_directory_part(std::string_view name) {
#ifdef _WIN32
  return name.find_first_of("/\\:") != std::string_view::npos;
#else
  return name.find('/') != std::string_view::npos;
#endif
}

}  // namespace

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // Needed before the access check, since X_OK also succeeds on a directory that may be searched.
  if (!fs::is_regular_file(path, ec)) return false;
#ifdef _WIN32
  const auto ext = upper(path_to_utf8(path.extension()));
  const auto known = executable_extensions();
  // Both sides are in upper case, so "tool.exe" matches ".EXE".
  return !ext.empty() && std::find(known.begin(), known.end(), ext) != known.end();
#else
  return ::access(path.c_str(), X_OK) == 0;
#endif
}

fs::path find_executable(std::string_view name, const std::optional<std::string>& search_path) {
  if (name.empty()) return {};
  // Windows tries the name as given when it has an extension, then with each
  // of PATHEXT's; elsewhere the name is all there is.
  std::vector<fs::path> names;
#ifdef _WIN32
  if (path_from_utf8(name).has_extension()) names.push_back(path_from_utf8(name));
  for (const auto& ext : executable_extensions()) names.push_back(path_from_utf8(std::string(name) + ext));
#else
  names.push_back(path_from_utf8(name));
#endif
  if (has_directory_part(name)) {
    for (const auto& n : names)
      if (is_executable_file(n)) return n;
    return {};
  }
  // A search_path that is given but empty finds nothing; it does not fall back to PATH.
  const auto list = search_path ? *search_path : get_env("PATH").value_or("");
  for (const auto& dir : split_list(list, path_list_separator())) {
    // Names vary inside a directory, so an earlier directory wins over an earlier extension.
    for (const auto& n : names) {
      fs::path candidate = path_from_utf8(dir) / n;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return {};
}

}  // namespace korvane::platform
