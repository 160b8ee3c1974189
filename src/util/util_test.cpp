#include <gtest/gtest.h>
#include <stdlib.h>

#include "util/proxy.h"
#include "util/versions.h"

namespace ovd::util {
namespace {

TEST(Proxy, ParsesTheSupportedForms) {
  struct Case {
    const char* text;
    const char* type;
    const char* protocol;
    const char* url;
  };
  const Case cases[] = {
      {"127.0.0.1:9050", "socks5", "socks5h", "socks5h://127.0.0.1:9050"},
      {"socks5://u:p@proxy.test:1080", "socks5", "socks5", "socks5h://u:p@proxy.test:1080"},
      {"HTTP://proxy.test:3128", "http", "http", "http://proxy.test:3128"},
      {"https://u:p@proxy.test:443", "http", "https", "https://u:p@proxy.test:443"},
      {"http://:@proxy.test:8080", "http", "http", "http://proxy.test:8080"},  // empty credentials dropped
  };
  for (const auto& c : cases) {
    auto p = parseProxyString(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->type, c.type) << c.text;
    EXPECT_EQ(p->protocol, c.protocol) << c.text;
    EXPECT_EQ(p->url, c.url) << c.text;
  }
  for (const char* bad : {"", "  ", "ftp://proxy.test:21", "proxy.test", "user@proxy.test:1080", "proxy.test:port"})
    EXPECT_FALSE(parseProxyString(bad)) << bad;
}

TEST(Proxy, EnvironmentProxyDefaultsToHTTPAndMasking) {
  ::setenv("HTTPS_PROXY", "proxy.test:3128", 1);
  auto p = parseEnvironmentProxy();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, "http");
  EXPECT_EQ(p->url, "http://proxy.test:3128");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(maskCredentials("socks5h://u:secret@h:1"), "socks5h://***@h:1");
  EXPECT_EQ(maskCredentials("http://u:p@h:1/a@b"), "http://***@h:1/a@b");
  EXPECT_EQ(maskCredentials("http://h:1/a@b"), "http://h:1/a@b");
  EXPECT_EQ(maskCredentials("u:p@h:1"), "***@h:1");
}

TEST(Versions, Compare) {
  EXPECT_EQ(compareVersions("3.6.0", "3.6"), 0);
  EXPECT_EQ(compareVersions("10.10", "3.6.0"), 1);
  EXPECT_EQ(compareVersions("v3.7.5", "1.0"), -1);
  EXPECT_EQ(compareVersions("4.2.4", "4.2.10"), -1);
}

}  // namespace
}  // namespace ovd::util
