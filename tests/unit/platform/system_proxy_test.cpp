// The system's proxy settings as the agent reads them. The system calls
// themselves (WinHTTP, the macOS configuration store) need a desktop with a
// proxy set; what is checked here is their text forms.

#include "platform/system_proxy.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#include <vector>
#endif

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

#ifdef _WIN32
// Under wine the user's Internet Options live in the check's own prefix, so
// the test may set them: the system call and its reading run for real. On a
// real Windows desktop it would change the tester's settings, so it skips.
TEST(SystemProxy, TheUsersInternetOptionsProxyIsRead) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) GTEST_SKIP() << "only under wine";
  // The Internet Options blob: a header (version 0x46, a counter, flags with
  // 2 = fixed proxy), then the proxy list and the bypass list, each an ANSI
  // text after its length.
  const std::string proxy = "http=plain.corp:3128;https=secure.corp:3129";
  const std::string bypass = "<local>;10.*;*.corp.example";
  std::vector<unsigned char> blob;
  auto put_dword = [&](DWORD v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    blob.insert(blob.end(), p, p + sizeof v);
  };
  auto put_text = [&](const std::string& t) {
    put_dword(static_cast<DWORD>(t.size()));
    blob.insert(blob.end(), t.begin(), t.end());
  };
  put_dword(0x46);
  put_dword(1);
  put_dword(2);
  put_text(proxy);
  put_text(bypass);
  put_dword(0);  // no configuration script
  blob.resize(blob.size() + 32, 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                           static_cast<DWORD>(blob.size())),
            ERROR_SUCCESS);
  const auto read = system_proxy();
  RegDeleteValueW(key, L"DefaultConnectionSettings");
  RegCloseKey(key);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->http.value_or(""), "plain.corp:3128");
  EXPECT_EQ(read->https.value_or(""), "secure.corp:3129");
  EXPECT_EQ(read->bypass.value_or(""), "<local>,10.0.0.0/8,*.corp.example");
  EXPECT_FALSE(system_proxy()) << "nothing once the setting is gone";
}
#endif

}  // namespace
}  // namespace korvane::platform
