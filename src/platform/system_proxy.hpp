#pragma once
// The system's own proxy settings, for a tester who set none of the proxy
// variables: the WinHTTP / Internet Options settings of the user on Windows,
// the system configuration store on macOS. Only fixed proxies are read; an
// automatic configuration script (PAC) or automatic detection is not
// followed. Nothing on other systems.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

/// Addresses as "host:port" (or a URL), the exceptions as a NO_PROXY list.
struct SystemProxy {
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> bypass;
};

/// The settings, or nothing when the system names no fixed proxy.
std::optional<SystemProxy> system_proxy();

/// The WinHTTP forms: a proxy list ("host:port" for every protocol, or
/// "http=host:port;https=host:port", blanks or ';' between entries) and a
/// bypass list ("*.corp;10.*;<local>").
SystemProxy from_winhttp(std::string_view proxy_list, std::string_view bypass_list);

/// One exception of a system list in NO_PROXY form: "10.*" and "10.1.*"
/// become CIDR ranges, macOS's short ranges ("169.254/16") are written out;
/// anything else is kept as it is.
std::string bypass_entry(std::string_view entry);

}  // namespace korvane::platform
