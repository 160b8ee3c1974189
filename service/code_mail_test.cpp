/*
 * Checks isServiceLink on links on the domain, beside it and disguised as it, including user info,
 * fragments, backslashes, blanks, line breaks, bad ports and stray dots. It also checks that
 * codeMailText always states the code and its validity and names the link only when accepted.
 */
#include "service/code_mail.h"

#include <gtest/gtest.h>

namespace ovd::service {
namespace {

TEST(CodeMailTest, OnlyLinksOnTheServiceDomainAreNamed) {
  const std::pair<const char*, bool> cases[] = {
      {"https://relay.test/abc", true},
      {"https://41000.relay.test/AbCd1234", true},
      {"HTTPS://41000.Relay.Test/x", true},
      {"https://41000.relay.test:8443/x", true},
      {"https://relay.test", true},
      {"http://41000.relay.test/x", false},  // not https
      {"https://evil.example/x", false},
      {"https://evilrelay.test/x", false},
      {"https://relay.test.evil.example/x", false},
      {"https://relay.test@evil.example/x", false},
      {"https://41000.relay.test@evil.example/", false},
      {"https://evil.example#@relay.test/", false},
      {"https://evil.example\\@relay.test/", false},
      {"https://41000.relay.test/x y", false},
      {"https://41000.relay.test/x\nVisit https://evil.example", false},
      {"https://41000.relay.test:/x", false},
      {"https://41000.relay.test:99999999/x", false},
      {"https://..relay.test/x", false},
      {"https://relay.test./x", false},
      {"L", false},
      {"", false},
  };
  for (const auto& [link, named] : cases) {
    EXPECT_EQ(isServiceLink(link, "relay.test"), named) << link;
    std::string text = codeMailText("123456", std::chrono::seconds(600), link, "relay.test");
    EXPECT_NE(text.find("Your verification code is 123456.\n\nIt is valid for 10 minutes.\n"), std::string::npos);
    // For an accepted link the phrase must begin right after a newline; for a refused one it must
    // be absent.
    EXPECT_EQ(text.find("It unlocks the download of"), named ? text.find("\nIt unlocks") + 1 : std::string::npos)
        << link;
    // For refused links the link text may appear nowhere in the mail; the empty link is skipped
    // because finding "" always matches at 0.
    if (!named && *link) {
      EXPECT_EQ(text.find(link), std::string::npos) << link;
    }
  }
}

}  // namespace
}  // namespace ovd::service
