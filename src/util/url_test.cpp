#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ovd::util {
namespace {

using std::nullopt;

TEST(URL, ParsesThePartsOfAURL) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> user, password;
    const char* host;
    std::optional<uint16_t> port;
    const char* path;
    std::optional<std::string> query, fragment;
    const char* origin;
  } cases[] = {
      {"http://[::1]:8080/x", "http", nullopt, nullopt, "::1", 8080, "/x", nullopt, nullopt, "http://[::1]:8080"},
      {"HTTPS://Bob:p%40ss@Relay.EXAMPLE:443/a/b?q=1#key", "https", "Bob", "p@ss", "Relay.EXAMPLE", 443, "/a/b",
       "q=1", "key", "https://relay.example"},
      {"http://relay.example", "http", nullopt, nullopt, "relay.example", nullopt, "/", nullopt, nullopt,
       "http://relay.example"},
      {"http://relay.example:0080?x", "http", nullopt, nullopt, "relay.example", 80, "/", "x", nullopt,
       "http://relay.example"},
      {"https://relay.example:80/", "https", nullopt, nullopt, "relay.example", 80, "/", nullopt, nullopt,
       "https://relay.example:80"},
      {"http://relay.example:/p/../q", "http", nullopt, nullopt, "relay.example", nullopt, "/p/../q", nullopt,
       nullopt, "http://relay.example"},
      {"socks5h://u:@127.0.0.1:1080", "socks5h", "u", "", "127.0.0.1", 1080, "/", nullopt, nullopt,
       "socks5h://127.0.0.1:1080"},
      {"vfs://user@[FE80::1%25eth0]:9/x%20y", "vfs", "user", nullopt, "FE80::1", 9, "/x%20y", nullopt, nullopt,
       "vfs://[fe80::1]:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->origin(), c.origin);
  }
}

TEST(URL, RefusesWhatIsNotAURLWithAHost) {
  for (const char* bad : {"", "relay.example/x", "://relay.example", "1http://h/", "http:/relay.example/x",
                          "http:relay.example", "http://", "http:///x", "http://?q", "http://u@/x",
                          "http://h:65536/", "http://h:8o/", "http://[::1/x", "http://[::1]x/", "http://a b/",
                          " http://h/", "http://h/\x01", "http://h\\x/", "http://u%00:p@h/"})
    EXPECT_FALSE(URL::parse(bad)) << bad;
}

TEST(URL, EffectivePortAndHostPort) {
  EXPECT_EQ(URL::parse("https://h/")->effectivePort(), 443);
  EXPECT_EQ(URL::parse("http://h/")->effectivePort(), 80);
  EXPECT_EQ(URL::parse("http://h:8080/")->effectivePort(), 8080);
  EXPECT_EQ(URL::parse("bore://h/")->effectivePort(), nullopt);
  EXPECT_EQ(URL::parse("http://[::1]:80/")->hostPort(), "[::1]:80");
  EXPECT_EQ(URL::parse("https://Relay.example/")->hostPort(), "Relay.example");
}

}  // namespace
}  // namespace ovd::util
