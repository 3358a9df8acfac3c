/*
 * Reads the user's or system's proxy settings and brings them into one form: an HTTP address, an
 * HTTPS address and a comma-separated bypass list. The Windows branch hands two strings to
 * from_winhttp, while the macOS branch builds the same result from a dictionary of settings. Both
 * pass their exceptions through bypass_entry, which rewrites shortened IPv4 ranges as full CIDR
 * blocks. Without an address for either protocol the answer is nullopt, even if a bypass list was
 * found.
 */
#include "platform/system_proxy.hpp"

#include <algorithm>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: winhttp needs its types.
#include <winhttp.h>

#include "platform/text.hpp"
#elif defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>
#endif

namespace korvane::platform {
namespace {

// The pieces are views into `text`, so they must not outlive it. Runs of separators yield no empty
// pieces: "a;;b" gives "a" and "b".
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // At the last piece find_first_of returns npos; clamping it to the size keeps `end + 1` from
    // wrapping to 0 and restarting the loop.
    const auto end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Accepts one to three ASCII digits, so a host name label or a "*" is refused and its entry stays
// as written.
bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string bypass_entry(std::string_view entry) {
  if (const auto sep = entry.find("://"); sep != std::string_view::npos) entry.remove_prefix(sep + 3);
  // Leading octets of an IPv4 address, then "*" or "/bits".
  std::string_view tail;
  std::string_view octets_text = entry;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    octets_text = entry.substr(0, slash);
    tail = entry.substr(slash);
  } else if (entry.ends_with(".*")) {
    octets_text = entry.substr(0, entry.size() - 2);
    tail = "*";
  } else {
    return std::string(entry);
  }
  const auto octets = split(octets_text, ".");
  // split() drops empty pieces: "10..1" has fewer of them than dots allow.
  const auto dots = static_cast<std::size_t>(std::count(octets_text.begin(), octets_text.end(), '.'));
  // More dots than octets allow means an empty piece, as in "10..1" (2 octets, 2 dots); such text
  // is returned as it is, not padded into a different address.
  if (octets.empty() || octets.size() > 4 || octets.size() != dots + 1) return std::string(entry);
  for (auto o : octets) {
    if (!all_digits(o)) return std::string(entry);
  }
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) out += (i ? "." : "") + std::string(i < octets.size() ? octets[i] : "0");
  // Each octet given before the star fixes 8 bits, so "10.*" ends in "/8". A prefix length written
  // after a slash is kept as it stands.
  if (tail == "*") return out + "/" + std::to_string(octets.size() * 8);
  return out + std::string(tail);
}

// Takes either one address for both protocols ("proxy:8080") or typed entries
// ("http=a:80;https=b:443"). Kinds other than http and https are ignored.
SystemProxy from_winhttp(std::string_view proxy_list, std::string_view bypass_list) {
  SystemProxy out;
  for (auto entry : split(proxy_list, "; \t\r\n")) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // One proxy for every protocol; a typed entry elsewhere still wins.
      if (!out.http) out.http = std::string(entry);
      if (!out.https) out.https = std::string(entry);
      continue;
    }
    const std::string_view kind = entry.substr(0, eq);
    const std::string address(entry.substr(eq + 1));
    if (address.empty()) continue;
    if (kind == "http") out.http = address;
    if (kind == "https") out.https = address;
  }
  std::string bypass;
  // The bypass list is also split at commas, since a comma is what joins the entries in the
  // result.
  for (auto entry : split(bypass_list, "; \t\r\n,")) bypass += (bypass.empty() ? "" : ",") + bypass_entry(entry);
  if (!bypass.empty()) out.bypass = bypass;
  return out;
}

#if defined(_WIN32)

std::optional<SystemProxy> system_proxy() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  // Both strings are copied before the loop below frees the originals.
  const std::string proxy = config.lpszProxy ? narrow(config.lpszProxy) : std::string();
  const std::string bypass = config.lpszProxyBypass ? narrow(config.lpszProxyBypass) : std::string();
  // The caller owns all three strings, so the auto-configuration URL is freed too, although its
  // value is not used.
  for (LPWSTR text : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl}) {
    if (text) GlobalFree(text);
  }
  if (proxy.empty()) return std::nullopt;
  SystemProxy out = from_winhttp(proxy, bypass);
  if (!out.http && !out.https) return std::nullopt;
  return out;
}

#elif defined(__APPLE__)

namespace {

// Dictionary and array values arrive untyped, so the type is checked before the cast; null or
// another type gives nullopt.
std::optional<std::string> cf_text(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  const auto s = static_cast<CFStringRef>(value);
  // This is an upper bound for the UTF-8 form plus the terminator; the string is cut to its real
  // length after the conversion.
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) return std::nullopt;
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<int> cf_int(CFTypeRef value) {
  int n = 0;
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &n))
    return std::nullopt;
  return n;
}

// A missing enable flag counts as off. Host "proxy" with port 8080 gives "proxy:8080"; without a
// port number the host stands alone.
std::optional<std::string> proxy_of(CFDictionaryRef proxies, CFStringRef enable, CFStringRef host, CFStringRef port) {
  if (cf_int(CFDictionaryGetValue(proxies, enable)).value_or(0) == 0) return std::nullopt;
  const auto name = cf_text(CFDictionaryGetValue(proxies, host));
  if (!name || name->empty()) return std::nullopt;
  const auto number = cf_int(CFDictionaryGetValue(proxies, port));
  return *name + (number ? ":" + std::to_string(*number) : std::string());
}

}  // namespace

std::optional<SystemProxy> system_proxy() {
  // A "Copy" function hands over ownership, so the dictionary needs the CFRelease below. Values
  // fetched from it are only borrowed and must be copied before that.
  CFDictionaryRef proxies = SCDynamicStoreCopyProxies(nullptr);
  if (!proxies) return std::nullopt;
  SystemProxy out;
  out.http = proxy_of(proxies, kSCPropNetProxiesHTTPEnable, kSCPropNetProxiesHTTPProxy, kSCPropNetProxiesHTTPPort);
  out.https = proxy_of(proxies, kSCPropNetProxiesHTTPSEnable, kSCPropNetProxiesHTTPSProxy, kSCPropNetProxiesHTTPSPort);
  std::string bypass;
  if (cf_int(CFDictionaryGetValue(proxies, kSCPropNetProxiesExcludeSimpleHostnames)).value_or(0) != 0) {
    // The same token that Windows uses in its bypass list for host names without a dot.
    bypass = "<local>";
  }
  const auto exceptions = CFDictionaryGetValue(proxies, kSCPropNetProxiesExceptionsList);
  if (exceptions && CFGetTypeID(exceptions) == CFArrayGetTypeID()) {
    const auto list = static_cast<CFArrayRef>(exceptions);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      if (const auto entry = cf_text(CFArrayGetValueAtIndex(list, i)); entry && !entry->empty()) {
        bypass += (bypass.empty() ? "" : ",") + bypass_entry(*entry);
      }
    }
  }
  // From here on only the copied strings are used, and releasing before the early return covers
  // both exits.
  CFRelease(proxies);
  if (!out.http && !out.https) return std::nullopt;
  if (!bypass.empty()) out.bypass = bypass;
  return out;
}

#else

// On other platforms no system setting is consulted.
std::optional<SystemProxy> system_proxy() { return std::nullopt; }

#endif

}  // namespace korvane::platform
