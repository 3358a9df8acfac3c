#pragma once
// The process's HTTP proxy policy: which proxy, if any, a connection to a
// host goes through. Read once (start-up asks for it first) from the
// variables desktops and tools set, and where none of them is set from the
// system's own settings (Windows, macOS). Every HTTP request and the
// backend link ask it; the broker and the driver's loopback never do.
//
// Credentials in a proxy address (user:password@) are secrets: nothing
// here puts them in a text meant for a person.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::proxy {

/// One proxy server.
struct Server {
  std::string scheme = "http";  // lower case: http, https, socks4, socks4a, socks5, socks5h
  std::string host;             // lower case, IPv6 without brackets
  int port = 0;
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
  /// scheme://host:port, never with credentials.
  std::string url() const;
  /// host:port (IPv6 in brackets): how a line names the proxy.
  std::string address() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
};

/// Reads a proxy address: [scheme://][user[:password]@]host[:port][/].
/// Nothing when it cannot be read or names no host, or an unknown scheme.
/// Without a port, http and the socks kinds use 1080 and https 443, as curl does.
std::optional<Server> parse_server(std::string_view text);

/// A NO_PROXY list: comma-separated (blanks and ';' also separate) host
/// names, which match themselves and every name below them (a leading "." or
/// "*." changes nothing, as with curl), "*" for every host, IPv4 and IPv6
/// addresses, and CIDR ranges of either; a port on an entry is ignored.
/// "<local>" (the Windows setting's form) matches names without a dot.
/// Loopback (127.0.0.0/8, ::1, localhost and names below it) always matches.
class Bypass {
 public:
  Bypass() : Bypass(std::string_view{}) {}
  explicit Bypass(std::string_view list);
  bool matches(std::string_view host) const;
  bool matches_everything() const { return all_; }
  /// The same list for libcurl's CURLOPT_NOPROXY (loopback included), which
  /// then decides the same way for the redirects it follows by itself.
  const std::string& curl_list() const { return curl_list_; }

 private:
  struct Range {
    bool v6 = false;
    std::uint8_t bytes[16] = {};
    int prefix = 0;
  };
  std::vector<std::string> names_;
  std::vector<Range> ranges_;
  bool all_ = false;
  bool plain_names_ = false;
  std::string curl_list_;
};

/// The texts the policy is made of, as the user or the system gave them.
struct Sources {
  std::optional<std::string> http;      // HTTP_PROXY / http_proxy
  std::optional<std::string> https;     // HTTPS_PROXY / https_proxy
  std::optional<std::string> all;       // ALL_PROXY / all_proxy
  std::optional<std::string> no_proxy;  // NO_PROXY / no_proxy
  std::string origin = "environment";   // where they came from, for the start-up line
};

/// The variables of this process: of each pair the lower-case spelling wins
/// when it is defined, as curl does. When none of the four is defined, the
/// system's proxy settings (Windows, macOS; nothing elsewhere).
Sources process_sources();

class Policy {
 public:
  /// Direct everywhere.
  Policy() = default;
  explicit Policy(const Sources& sources);

  /// The proxy for a connection to `host` by `scheme` (http and ws take the
  /// http proxy, https and wss the https one, ALL_PROXY when that one is not
  /// set); nothing means direct: loopback, NO_PROXY hosts, no proxy set.
  std::optional<Server> for_target(std::string_view scheme, std::string_view host) const;
  /// The same for a URL; nothing for a URL whose scheme and host cannot be read.
  std::optional<Server> for_url(std::string_view url) const;
  const Bypass& bypass() const { return bypass_; }
  bool any() const { return http_ || https_ || all_; }
  /// One line for the start-up log, without credentials.
  std::string describe() const;
  /// Settings that were set but could not be read, each named by its
  /// variable (never its value, which may hold a password).
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::optional<Server> http_, https_, all_;
  Bypass bypass_;
  std::string origin_;
  std::vector<std::string> problems_;
};

/// The process's policy, read on the first call (start-up makes that call,
/// after the .env files are in the environment) and never again.
const Policy& process_policy();

}  // namespace korvane::proxy
