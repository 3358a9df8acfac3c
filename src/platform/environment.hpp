#pragma once
// The process environment through one place, in UTF-8 on every system.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {

/// The variable's value, or nothing when it is not defined.
std::optional<std::string> get_env(std::string_view name);
/// Defines the variable; an existing one is kept unless `overwrite`.
void set_env(std::string_view name, std::string_view value, bool overwrite = true);
void unset_env(std::string_view name);
/// Every variable of the process, as name and value.
std::vector<std::pair<std::string, std::string>> environment();

/// Whether a variable holds a secret that the programs the agent starts
/// (drivers, browsers, JMeter) must not get: API_KEY, RABBITMQ_PASSWORD,
/// GEMINI_API_KEY, JWT_SECRET_KEY and any name ending in _KEY, _SECRET,
/// _PASSWORD or _TOKEN, in any case.
bool is_secret_variable(std::string_view name);

/// A proxy address without its user:password@ part ("http://u:p@host:3128"
/// becomes "http://host:3128"); other text is kept as it is.
std::string without_url_credentials(std::string_view value);

/// A variable set in a started program's environment.
using EnvironmentEntry = std::pair<std::string, std::string>;

/// The environment a started program gets: this process's without its
/// secrets, proxy addresses (any name but NO_PROXY ending in _PROXY, any case) without
/// their credentials, with PATH replaced when `search_path` is given and every
/// entry of `overrides` set (replacing the process's own value of that name).
std::vector<EnvironmentEntry> child_environment(const std::optional<std::string>& search_path,
                                                const std::vector<EnvironmentEntry>& overrides = {});

/// ':' on POSIX, ';' on Windows: the separator of PATH-like lists.
char path_list_separator();

}  // namespace korvane::platform
