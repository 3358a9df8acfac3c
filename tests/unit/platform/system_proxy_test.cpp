// The system's proxy settings as the agent reads them. The system calls
// themselves (WinHTTP, the macOS configuration store) need a desktop with a
// proxy set; what is checked here is their text forms.

#include "platform/system_proxy.hpp"

#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

TEST(SystemProxy, WinHttpListsBecomeProxiesAndANoProxyList) {
  const struct {
    const char* proxy;
    const char* bypass;
    const char* http;  // "" for none
    const char* https;
    const char* no_proxy;
  } rows[] = {
      {"proxy.corp:8080", "", "proxy.corp:8080", "proxy.corp:8080", ""},
      {"http=p1:80;https=p2:443", "<local>;*.corp.example", "p1:80", "p2:443", "<local>,*.corp.example"},
      {"https=p2:443 ftp=p3:21", "10.*; 192.168.*", "", "p2:443", "10.0.0.0/8,192.168.0.0/16"},
      {"http=p1:80;proxy.corp:8080", "10.1.2.*", "p1:80", "proxy.corp:8080", "10.1.2.0/24"},
      {"socks=s:1080", "", "", "", ""},
  };
  for (const auto& row : rows) {
    const SystemProxy p = from_winhttp(row.proxy, row.bypass);
    EXPECT_EQ(p.http.value_or(""), row.http) << row.proxy;
    EXPECT_EQ(p.https.value_or(""), row.https) << row.proxy;
    EXPECT_EQ(p.bypass.value_or(""), row.no_proxy) << row.bypass;
  }
}

TEST(SystemProxy, ExceptionEntriesInNoProxyForm) {
  const struct {
    const char* entry;
    const char* expected;
  } rows[] = {
      {"10.*", "10.0.0.0/8"},          {"172.16.*", "172.16.0.0/16"}, {"10.1.2.*", "10.1.2.0/24"},
      {"169.254/16", "169.254.0.0/16"}, {"10.0.0.0/8", "10.0.0.0/8"},  {"*.local", "*.local"},
      {"http://intranet", "intranet"}, {"10..1.*", "10..1.*"},        {"fd00::/8", "fd00::/8"},
      {"a.b.*", "a.b.*"},
  };
  for (const auto& row : rows) EXPECT_EQ(bypass_entry(row.entry), row.expected) << row.entry;
}

TEST(SystemProxy, AskingTheSystemNeverFails) {
  // Linux has no such setting; Windows (wine) answers from its registry.
  const auto p = system_proxy();
#if !defined(_WIN32) && !defined(__APPLE__)
  EXPECT_FALSE(p);
#else
  if (p) EXPECT_TRUE(p->http || p->https);
#endif
}

}  // namespace
}  // namespace korvane::platform
