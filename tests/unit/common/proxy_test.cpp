// The proxy policy: which connections go through which proxy.

#include "common/proxy.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

TEST(NoProxy, MatchingTable) {
  const struct {
    const char* list;
    const char* host;
    bool direct;
  } rows[] = {
      // Names match themselves and every name below them, whatever the prefix.
      {"example.com", "example.com", true},
      {"example.com", "www.Example.COM", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "notexample.com", false},
      {"EXAMPLE.com.", "www.example.com", true},
      {"example.com", "example.com.", true},
      // Lists: commas (and blanks) separate; empty entries are nothing.
      {" a.test , ,b.test ", "b.test", true},
      {"a.test,b.test", "c.test", false},
      {"", "c.test", false},
      {",,", "c.test", false},
      // Every host.
      {"*", "anything.at.all", true},
      {"*", "10.1.2.3", true},
      // Ports on entries are ignored.
      {"example.com:8080", "example.com", true},
      {"10.0.0.5:3128", "10.0.0.5", true},
      {"[fd00::5]:443", "fd00::5", true},
      // Addresses and ranges, both families.
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.6", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"fd00::5", "[FD00::5]", true},
      {"fd00::/8", "fdab::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "fd00::1", false},
      // An address range never matches a name: nothing is resolved to decide.
      {"10.0.0.0/8", "intranet.test", false},
      {"intranet.test", "10.0.0.1", false},
      // What cannot be read is left out, the rest still counts.
      {"10.0.0.0/99,ok.test", "ok.test", true},
      {"10.0.0.0/99", "10.0.0.1", false},
      // The Windows setting's form for names without a dot.
      {"<local>", "intranet", true},
      {"<local>", "intranet.corp", false},
      // Loopback is always direct, listed or not.
      {"", "localhost", true},
      {"", "LOCALHOST.", true},
      {"", "app.localhost", true},
      {"", "127.0.0.1", true},
      {"", "127.45.6.7", true},
      {"", "::1", true},
      {"", "[::1]", true},
      {"", "::ffff:127.0.0.1", true},
      {"", "128.0.0.1", false},
      {"", "localhost.example.com", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Bypass(row.list).matches(row.host), row.direct) << "NO_PROXY=\"" << row.list << "\" host " << row.host;
  }
}

TEST(NoProxy, LibcurlGetsTheSameListWithLoopback) {
  EXPECT_EQ(Bypass("*.corp.example, 10.0.0.0/8 ,[fd00::1]:80,host:3128").curl_list(),
            "localhost,127.0.0.0/8,::1,corp.example,10.0.0.0/8,fd00::1,host");
  EXPECT_EQ(Bypass("").curl_list(), "localhost,127.0.0.0/8,::1");
}

TEST(ProxyAddress, ReadAsCurlReadsIt) {
  const struct {
    const char* text;
    const char* url;  // nullptr: not readable
    const char* user;
    const char* password;
  } rows[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128", "", ""},
      {"http://Proxy.Corp:3128/", "http://proxy.corp:3128", "", ""},
      {"http://proxy.corp", "http://proxy.corp:1080", "", ""},
      {"https://proxy.corp", "https://proxy.corp:443", "", ""},
      {"socks5h://10.0.0.1:1081", "socks5h://10.0.0.1:1081", "", ""},
      {"http://[fd00::1]:8080", "http://[fd00::1]:8080", "", ""},
      {"http://alice:s%40cr%3At@proxy.corp:3128", "http://proxy.corp:3128", "alice", "s@cr:t"},
      {"http://d%5Cbob:p@ss@proxy.corp:3128", "http://proxy.corp:3128", "d\\bob", "p@ss"},
      {"http://only-user@proxy.corp:3128", "http://proxy.corp:3128", "only-user", ""},
      {"  http://proxy.corp:3128  ", "http://proxy.corp:3128", "", ""},
      {"ftp://proxy.corp:21", nullptr, "", ""},
      {"http://:3128", nullptr, "", ""},
      {"http://proxy.corp:0", nullptr, "", ""},
      {"http://proxy.corp:65536", nullptr, "", ""},
      {"http://proxy.corp:http", nullptr, "", ""},
      {"http://[fd00::1", nullptr, "", ""},
  };
  for (const auto& row : rows) {
    const auto server = parse_server(row.text);
    if (!row.url) {
      EXPECT_FALSE(server) << row.text;
      continue;
    }
    ASSERT_TRUE(server) << row.text;
    EXPECT_EQ(server->url(), row.url) << row.text;
    EXPECT_EQ(server->username, row.user) << row.text;
    EXPECT_EQ(server->password, row.password) << row.text;
  }
}

TEST(ProxyPolicy, EachSchemeTakesItsProxyAndAllProxyIsTheFallback) {
  const Policy p(Sources{.http = "http://plain.proxy:3128",
                         .https = "http://u:p@secure.proxy:3129",
                         .all = "socks5h://fallback.proxy:1080",
                         .no_proxy = ".intranet.test"});
  const struct {
    const char* url;
    const char* via;  // nullptr: direct
  } rows[] = {
      {"http://backend.test/api", "http://plain.proxy:3128"},
      {"ws://backend.test/ws-message/websocket", "http://plain.proxy:3128"},
      {"https://backend.test", "http://secure.proxy:3129"},
      {"WSS://backend.test:8443/x", "http://secure.proxy:3129"},
      {"https://user:pw@backend.test:8443/x?y#z", "http://secure.proxy:3129"},
      {"https://wiki.intranet.test/page", nullptr},
      {"http://127.0.0.1:9515/session", nullptr},
      {"http://[::1]:4444/wd/hub", nullptr},
      {"http://localhost:8000/", nullptr},
      {"amqp://broker.test:5672", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& row : rows) {
    const auto via = p.for_url(row.url);
    if (!row.via) {
      EXPECT_FALSE(via) << row.url;
    } else {
      ASSERT_TRUE(via) << row.url;
      EXPECT_EQ(via->url(), row.via) << row.url;
    }
  }
  EXPECT_EQ(p.for_url("https://backend.test")->password, "p");

  const Policy only_all(Sources{.all = "http://fallback.proxy:8080"});
  EXPECT_EQ(only_all.for_url("https://backend.test")->url(), "http://fallback.proxy:8080");
  EXPECT_EQ(only_all.for_url("ws://backend.test")->url(), "http://fallback.proxy:8080");
  EXPECT_FALSE(Policy().for_url("https://backend.test"));
}

TEST(ProxyPolicy, UnreadableSettingsAreNamedWithoutTheirValue) {
  // HTTP_PROXY set but empty: no proxy, no complaint.
  const Policy p(Sources{.http = "", .https = "ftp://alice:hunter2@proxy.corp"});
  EXPECT_EQ(p.problems(), std::vector<std::string>{"HTTPS_PROXY"});
  EXPECT_FALSE(p.any());
  EXPECT_FALSE(p.for_url("https://backend.test"));
}

TEST(ProxyPolicy, TheStartUpLineNamesProxiesButNotTheirCredentials) {
  const std::string line =
      Policy(Sources{.https = "http://alice:hunter2@proxy.corp:3128", .no_proxy = "intranet.test"}).describe();
  EXPECT_NE(line.find("https through http://proxy.corp:3128 (with credentials)"), std::string::npos) << line;
  EXPECT_NE(line.find("intranet.test"), std::string::npos) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(line.find("alice"), std::string::npos) << line;

  EXPECT_EQ(Policy(Sources{.all = "socks5h://proxy.corp:1080"}).describe(),
            "Proxy (environment): http through socks5h://proxy.corp:1080; https through socks5h://proxy.corp:1080; "
            "direct: localhost,127.0.0.0/8,::1");
}

}  // namespace
}  // namespace korvane::proxy
