/*
 * Keeps the bodies and option lists that tests register, and picks single values out of a query
 * string. Each registry guards its map with its own mutex, and registering a name again replaces
 * what was there. Lookups build their result under the lock and return it by value, so a caller
 * can go on using it while another thread changes the registry. A name that is not registered
 * yields nothing rather than an error.
 */
#include "devbackend/served_files.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cctype>

namespace korvane::devbackend {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, so bytes above 127 must arrive as unsigned
  // char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

void ServedFiles::put(std::string path, ServedFile file) {
  std::lock_guard lock(mutex_);
  files_.insert_or_assign(std::move(path), std::move(file));
}

void ServedFiles::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

std::optional<ServedFile> ServedFiles::find(std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void OptionLists::set(std::string name, std::vector<std::string> options) {
  std::lock_guard lock(mutex_);
  lists_.insert_or_assign(std::move(name), std::move(options));
}

std::optional<nlohmann::ordered_json> OptionLists::search(std::string_view name, std::string_view term) const {
  std::lock_guard lock(mutex_);
  const auto it = lists_.find(name);
  if (it == lists_.end()) return std::nullopt;
  const std::string wanted = ascii_lower(term);
  auto results = nlohmann::ordered_json::array();
  for (const auto& option : it->second)
    if (ascii_lower(option).find(wanted) != std::string::npos)
      results.push_back({{"id", option}, {"text", option}});
  return nlohmann::ordered_json{{"results", results}, {"pagination", {{"more", false}}}};
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  // The bound includes the size so that an empty last pair is still looked at; the step past the
  // end then stops the loop.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // The first matching pair wins, and its name is compared undecoded. A pair without "=" is its
    // own name and yields an empty value.
    if (pair.substr(0, eq) == name) {
      std::string raw(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // Forms write a blank as "+".
      std::replace(raw.begin(), raw.end(), '+', ' ');
      // Decoding comes after the plus signs are replaced, so an encoded plus survives: "a%2Bb+c"
      // becomes "a+b c". A malformed escape yields nothing.
      auto decoded = boost::urls::make_pct_string_view(raw);
      if (decoded.has_error()) return std::nullopt;
      return decoded->decode();
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace korvane::devbackend
