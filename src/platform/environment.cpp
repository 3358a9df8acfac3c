#include "platform/environment.hpp"

#include "platform/text.hpp"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#else
#include <cstdlib>

extern char** environ;
#endif

namespace korvane::platform {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool is_secret_variable(std::string_view name) {
  const std::string n = upper(name);
  for (const std::string_view end : {"_KEY", "_SECRET", "_PASSWORD", "_TOKEN"}) {
    if (n.size() >= end.size() && std::string_view(n).substr(n.size() - end.size()) == end) return true;
  }
  return n == "API_KEY" || n == "RABBITMQ_PASSWORD" || n == "GEMINI_API_KEY" || n == "JWT_SECRET_KEY";
}

std::string without_url_credentials(std::string_view value) {
  const auto scheme_end = value.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // Up to the last "@", wherever it is: a password typed with a "/", "?" or
  // "#" left unencoded would otherwise end the credentials early and go to
  // the child whole. A proxy's address has no path that could hold an "@".
  const auto at = value.substr(start).rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, start)) + std::string(value.substr(start + at + 1));
}

std::vector<EnvironmentEntry> child_environment(const std::optional<std::string>& search_path,
                                                const std::vector<EnvironmentEntry>& overrides) {
#ifdef _WIN32
  const auto same = [](const std::string& a, const std::string& b) { return upper(a) == upper(b); };  // case-blind
#else
  const auto same = [](const std::string& a, const std::string& b) { return a == b; };
#endif
  const auto overridden = [&](const std::string& name) {
    for (const auto& [n, v] : overrides)
      if (same(n, name)) return true;
    return false;
  };
  std::vector<EnvironmentEntry> out;
  for (auto& [name, value] : environment()) {
    if (is_secret_variable(name)) continue;
    // A browser may need the proxy to reach the application under test, but
    // it cannot use credentials from its environment, and no program the
    // agent starts needs the proxy's password.
    if (const std::string n = upper(name); n.ends_with("_PROXY") && n != "NO_PROXY") {
      value = without_url_credentials(value);
    }
    if (search_path && same(name, "PATH")) continue;
    if (overridden(name)) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  if (search_path) out.emplace_back("PATH", *search_path);
  for (const auto& entry : overrides) out.push_back(entry);
  return out;
}

char path_list_separator() {
#ifdef _WIN32
  return ';';
#else
  return ':';
#endif
}

#ifdef _WIN32

// The C runtime keeps its own copy of the environment (what CPython's
// os.environ starts from); the process block is what children inherit and
// what the runtime's own _wputenv writes through to. Both are written, and
// the block is read: the runtime cannot hold an empty value.
std::optional<std::string> get_env(std::string_view name) {
  const std::wstring wname = widen(name);
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(n < size ? n : 0);
  return narrow(value);
}

void set_env(std::string_view name, std::string_view value, bool overwrite) {
  const std::wstring wname = widen(name);
  if (!overwrite && get_env(name)) return;
  const std::wstring wvalue = widen(value);
  // The runtime writes through to the block and treats an empty value as
  // removal there too: it goes first, so that the block keeps an empty value.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

void unset_env(std::string_view name) {
  const std::wstring wname = widen(name);
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  _wputenv_s(wname.c_str(), L"");
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Entries such as "=C:=C:\\dir" hold the current directory per drive.
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos || entry.front() == L'=') continue;
    out.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

#else

std::optional<std::string> get_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(std::string_view name, std::string_view value, bool overwrite) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), overwrite ? 1 : 0);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

#endif

}  // namespace korvane::platform
