/*
 * Reads KEY=VALUE text into a map and copies it into the process environment. load() reads the
 * file whole and hands it to parse(), which goes line by line and skips a line without "=" or with
 * an unusable key rather than failing. Because load() writes the environment, it belongs to
 * start-up, before runs begin.
 */
#include "common/dotenv.hpp"

#include "common/env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvane::dotenv {
namespace {

std::string trim(const std::string& s) {
  // Including "\r" lets files with Windows line ends parse the same, as getline removes only the
  // "\n".
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool valid_key(const std::string& key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    // The first "=" separates, so A=b=c gives A the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    if (!valid_key(key)) continue;
    std::string value = trim(line.substr(eq + 1));
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      const char q = value[0];
      std::string unquoted;
      std::size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c == q) {
          closed = true;
          break;
        }
        // The escaped character is consumed here, so \" does not close the value. An escape
        // without a special meaning yields the character itself, and single quotes keep
        // backslashes as they are.
        if (q == '"' && c == '\\' && i + 1 < value.size()) {
          const char n = value[++i];
          switch (n) {
            case 'n': unquoted += '\n'; break;
            case 't': unquoted += '\t'; break;
            case 'r': unquoted += '\r'; break;
            default: unquoted += n;
          }
          continue;
        }
        unquoted += c;
      }
      // Text after the closing quote is dropped, so "a b" # note gives a b. Without a closing
      // quote the value stays raw, opening quote included.
      value = closed ? unquoted : value;
    } else {
      // A "#" counts as a comment only after a space: a#b stays whole, while a #b becomes a.
      const auto hash = value.find(" #");
      if (hash != std::string::npos) value = trim(value.substr(0, hash));
    }
    out[key] = value;
  }
  return out;
}

bool load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const auto values = parse(buffer.str());
  for (const auto& [key, value] : values) {
    env::set(key.c_str(), value, /*overwrite=*/false);
  }
  return !values.empty();
}

}  // namespace korvane::dotenv
