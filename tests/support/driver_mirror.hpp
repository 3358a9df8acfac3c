#pragma once
// Test-time stand-ins for the driver vendors' download hosts: archives built
// by tests/support/make_archive.py, indexes laid out like Chrome for
// Testing's, and small scripts that answer --version like a browser or a
// driver does.

#include "support/chromium_support.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvane::testing {

/// Runs make_archive.py: `entries` is its JSON list of entries.
inline void make_archive(const std::filesystem::path& out, const nlohmann::json& entries) {
  const std::filesystem::path script = source_dir() / "tests" / "support" / "make_archive.py";
  std::string quoted = entries.dump();
  std::string arg;
  for (const char c : quoted) {
    if (c == '\'') arg += "'\\''";
    else arg.push_back(c);
  }
  const std::string command = "python3 '" + script.string() + "' '" + out.string() + "' '" + arg + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_archive failed: " + command);
}

/// Writes an executable file.
inline void write_program(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

/// A program that prints `line` for --version.
inline void write_version_script(const std::filesystem::path& file, const std::string& line) {
  write_program(file, "#!/bin/sh\necho '" + line + "'\n");
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// A Chrome for Testing "known-good-versions-with-downloads" document: one
/// entry per (version, chromedriver url on linux64).
inline std::string cft_index(const std::vector<std::pair<std::string, std::string>>& versions) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [version, url] : versions) {
    list.push_back({{"version", version},
                    {"revision", "1"},
                    {"downloads",
                     {{"chrome", {{{"platform", "linux64"}, {"url", url + ".chrome"}}}},
                      {"chromedriver",
                       {{{"platform", "mac-arm64"}, {"url", url + ".mac"}}, {{"platform", "linux64"}, {"url", url}}}}}}});
  }
  return nlohmann::json{{"timestamp", "2026-01-01T00:00:00.000Z"}, {"versions", list}}.dump();
}

/// A PATH holding everything of /usr/bin but the programs named in `left_out`
/// (as links), so the machine's own chromedriver is out of reach.
inline void link_usr_bin_without(const std::filesystem::path& dir, const std::vector<std::string>& left_out) {
  std::filesystem::create_directories(dir);
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
    const std::string name = e.path().filename().string();
    bool skip = false;
    for (const auto& l : left_out) skip = skip || name == l;
    if (skip) continue;
    std::error_code ec;
    std::filesystem::create_symlink(e.path(), dir / name, ec);
  }
}

}  // namespace korvane::testing
