/*
 * Turns proxy settings given as text into one decision per connection: go through a server or
 * connect directly. The raw texts come from the environment or the system, and the policy's
 * constructor parses them once, into up to three servers and a bypass list. A lookup by URL is
 * reduced to scheme and host, the scheme picks the server, and the bypass list can still turn the
 * answer into a direct connection. Hosts are brought to one spelling before they are compared, and
 * addresses are compared as bytes. Lookups change nothing in the policy.
 */
#include "common/proxy.hpp"

#include "common/http_client.hpp"
#include "platform/environment.hpp"
#include "platform/system_proxy.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstring>

namespace korvane::proxy {
namespace {

std::string lower(std::string_view text) {
  // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A host as the rules compare it: lower case, no brackets, no final dot.
std::string normal_host(std::string_view host) {
  host = trim(host);
  // Brackets come off before the final dots and the lower-casing: "[::1]" gives "::1" and
  // "Example.COM." gives "example.com".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lower(host);
}

std::optional<boost::asio::ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool is_loopback(std::string_view host) {
  // Expects a host already in lower case without brackets. ".localhost" has 10 characters, so the
  // size test demands something in front of it.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  const auto a = address_of(host);
  return a && a->is_loopback();
}

// "host:port", "[v6]:port", "host" or a bare IPv6 address, without the port.
std::string entry_host(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    return std::string(close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1));
  }
  const auto first = entry.find(':');
  // Exactly one colon separates a port; two or more mean a bare IPv6 address, so "fe80::1" stays
  // whole while "example.com:80" loses its port.
  if (first != std::string_view::npos && entry.find(':', first + 1) == std::string_view::npos) {
    return std::string(entry.substr(0, first));
  }
  return std::string(entry);
}

// The address's bytes, network order (4 of them for IPv4).
void copy_bytes(const boost::asio::ip::address& a, std::uint8_t* out) {
  // `out` must have room for 16 bytes, which an IPv6 address fills completely.
  if (a.is_v6()) {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 1080; }

bool known_scheme(std::string_view scheme) {
  for (const char* s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == s) return true;
  }
  return false;
}

}  // namespace

std::string Server::address() const {
  // The host is stored without brackets, so a colon in it marks IPv6, and the brackets go back on
  // to keep the port apart: "::1" with 1080 gives "[::1]:1080".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Server::url() const { return scheme + "://" + address(); }

std::optional<Server> parse_server(std::string_view text) {
  text = trim(text);
  Server s;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    s.scheme = lower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  if (!known_scheme(s.scheme)) return std::nullopt;
  text = text.substr(0, std::min(text.find('/'), text.size()));
  // The last '@' ends the credentials, so "a@b:c@host" gives the user name "a@b". They are split
  // at the first colon before decoding, so a %3A inside the name does not act as the separator.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = text.substr(0, at);
    const auto colon = userinfo.find(':');
    s.username = http::percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) s.password = http::percent_decode(userinfo.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    s.host = lower(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const auto colon = text.rfind(':');
    s.host = lower(text.substr(0, std::min(colon, text.size())));
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (s.host.empty() || s.host.find_first_of(" \t@") != std::string::npos) return std::nullopt;
  // Both "host" and "host:" arrive here without a port.
  if (port.empty()) {
    s.port = default_port(s.scheme);
  } else {
    // At most five digits keep std::stoi from overflowing; the range test then refuses 0 and
    // values such as 70000.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    s.port = std::stoi(std::string(port));
    if (s.port < 1 || s.port > 65535) return std::nullopt;
  }
  return s;
}

Bypass::Bypass(std::string_view list) {
  // matches() lets loopback bypass the proxy without any entry, so the list for curl has to spell
  // it out.
  std::vector<std::string> curl_entries{"localhost", "127.0.0.0/8", "::1"};
  std::size_t start = 0;
  while (start <= list.size()) {
    // Without a further separator `end` is the list's size and `start` then passes it, which ends
    // the loop.
    const auto end = std::min(list.find_first_of(", ;", start), list.size());
    const std::string_view raw = trim(list.substr(start, end - start));
    start = end + 1;
    if (raw.empty()) continue;
    std::string entry = lower(raw);
    if (entry == "*") {
      all_ = true;
      curl_entries.push_back("*");
      continue;
    }
    if (entry == "<local>") {
      plain_names_ = true;
      continue;
    }
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto a = address_of(entry_host(entry.substr(0, slash)));
      const std::string bits = entry.substr(slash + 1);
      // A malformed range is dropped whole instead of being tried as a name. The limit of three
      // digits keeps std::stoi in range.
      if (!a || bits.empty() || bits.size() > 3 ||
          !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      Range r;
      r.v6 = a->is_v6();
      r.prefix = std::stoi(bits);
      if (r.prefix > (r.v6 ? 128 : 32)) continue;
      copy_bytes(*a, r.bytes);
      ranges_.push_back(r);
      curl_entries.push_back(a->to_string() + "/" + bits);
      continue;
    }
    std::string host = entry_host(entry);
    if (host.starts_with("*.")) host.erase(0, 2);
    while (host.starts_with('.')) host.erase(0, 1);
    host = normal_host(host);
    if (host.empty()) continue;
    // A single address becomes a range of full length, so matches() handles both with the same
    // loop.
    if (const auto a = address_of(host)) {
      Range r;
      r.v6 = a->is_v6();
      r.prefix = r.v6 ? 128 : 32;
      copy_bytes(*a, r.bytes);
      ranges_.push_back(r);
      curl_entries.push_back(a->to_string());
      continue;
    }
    names_.push_back(host);
    curl_entries.push_back(host);
  }
  for (const auto& e : curl_entries) curl_list_ += (curl_list_.empty() ? "" : ",") + e;
}

bool Bypass::matches(std::string_view raw_host) const {
  const std::string host = normal_host(raw_host);
  if (is_loopback(host)) return true;
  if (all_) return true;
  if (const auto a = address_of(host)) {
    std::uint8_t bytes[16] = {};
    copy_bytes(*a, bytes);
    for (const auto& r : ranges_) {
      if (r.v6 != a->is_v6()) continue;
      int bits = r.prefix;
      bool same = true;
      for (int i = 0; bits > 0 && same; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        same = (bytes[i] & mask) == (r.bytes[i] & mask);
      }
      if (same) return true;
    }
    // Names never match an address: nothing is resolved to decide.
    return false;
  }
  // Addresses have returned by now; an IPv6 address has no dot and would otherwise pass for a
  // plain name.
  if (plain_names_ && host.find('.') == std::string::npos) return true;
  for (const auto& name : names_) {
    if (host == name) return true;
    // The character before the suffix must be a dot: "example.com" covers "api.example.com" but
    // not "notexample.com".
    if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.') return true;
  }
  return false;
}

Sources process_sources() {
  auto pick = [](const char* lower_name, const char* upper_name) {
    if (auto v = platform::get_env(lower_name)) return v;
    return platform::get_env(upper_name);
  };
  Sources s;
  s.http = pick("http_proxy", "HTTP_PROXY");
  s.https = pick("https_proxy", "HTTPS_PROXY");
  s.all = pick("all_proxy", "ALL_PROXY");
  s.no_proxy = pick("no_proxy", "NO_PROXY");
  // One defined variable is enough to leave the system settings out entirely, even if it is only
  // the no_proxy one; the two sources are never mixed.
  if (s.http || s.https || s.all || s.no_proxy) return s;
  if (const auto system = platform::system_proxy()) {
    Sources from_system;
    from_system.http = system->http;
    from_system.https = system->https;
    from_system.no_proxy = system->bypass;
    from_system.origin = "system settings";
    return from_system;
  }
  return s;
}

Policy::Policy(const Sources& sources) : bypass_(sources.no_proxy.value_or("")), origin_(sources.origin) {
  auto read = [this](const std::optional<std::string>& text, const char* name) -> std::optional<Server> {
    // A blank text counts as not set and is not reported as a problem.
    if (!text || trim(*text).empty()) return std::nullopt;
    auto server = parse_server(*text);
    // The name is the upper-case one even when the text came from the lower-case variable or the
    // system.
    if (!server) problems_.push_back(name);
    return server;
  };
  http_ = read(sources.http, "HTTP_PROXY");
  https_ = read(sources.https, "HTTPS_PROXY");
  all_ = read(sources.all, "ALL_PROXY");
}

std::optional<Server> Policy::for_target(std::string_view scheme, std::string_view host) const {
  const std::string s = lower(scheme);
  const std::optional<Server>* chosen = nullptr;
  if (s == "http" || s == "ws") {
    chosen = &http_;
  } else if (s == "https" || s == "wss") {
    chosen = &https_;
  } else {
    return std::nullopt;
  }
  // ALL_PROXY stands in only for the four schemes above; any other scheme has already returned as
  // direct.
  const std::optional<Server>& server = chosen->has_value() ? *chosen : all_;
  if (!server || bypass_.matches(host)) return std::nullopt;
  return server;
}

std::optional<Server> Policy::for_url(std::string_view url) const {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string host = entry_host(authority);
  if (host.empty()) return std::nullopt;
  return for_target(scheme, host);
}

std::string Policy::describe() const {
  if (!any()) return "Proxy: none, every connection is direct";
  std::string text = "Proxy (" + origin_ + "):";
  auto part = [&](const char* what, const std::optional<Server>& own) {
    // The same fallback as in for_target(), so that the line names the server a connection would
    // really use.
    const std::optional<Server>& s = own ? own : all_;
    if (s) text += std::string(" ") + what + " through " + s->url() + (s->has_credentials() ? " (with credentials)" : "") + ";";
  };
  part("http", http_);
  part("https", https_);
  text += " direct: " + bypass_.curl_list();
  return text;
}

const Policy& process_policy() {
  // Built on the first call, with other threads waiting until it is ready; changes to the
  // environment after that have no effect.
  static const Policy policy(process_sources());
  return policy;
}

}  // namespace korvane::proxy
