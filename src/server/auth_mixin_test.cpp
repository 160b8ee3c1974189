/*
 * Tests Basic header parsing case by case: case-insensitive scheme, extra spaces, splitting at the
 * first colon, and rejected schemes, encodings and bytes. It also checks when HTTPAuth counts as
 * enabled: a present, non-empty password turns it on, with or without a user.
 */
#include "server/auth_mixin.h"

#include <gtest/gtest.h>

namespace ovd::server {
namespace {

TEST(AuthMixin, ParsesBasicCredentials) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"Basic b3ZkOnB3", std::pair<std::string, std::string>{"ovd", "pw"}},
      {"basic  b3ZkOnB3 ", std::pair<std::string, std::string>{"ovd", "pw"}},
      {"Basic YTpiOmM=", std::pair<std::string, std::string>{"a", "b:c"}},  // split at the first ":"
      {"Basic Ojo=", std::pair<std::string, std::string>{"", ":"}},
      {"Bearer b3ZkOnB3", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic bm9jb2xvbg==", std::nullopt},  // "nocolon"
      {"Basic %%%", std::nullopt},
      {"Basic gP86", std::nullopt},  // "\x80\xff:" is not UTF-8
  };
  for (const auto& c : cases) {
    auto got = AuthMixin::parseBasicAuthorization(c.header);
    // ASSERT leaves the test when presence differs, so whenever got is set, c.expected is set too
    // and can be dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(*got->user, c.expected->first) << c.header;
      EXPECT_EQ(*got->password, c.expected->second) << c.header;
    }
  }
}

TEST(AuthMixin, EnabledOnlyWithANonEmptyPassword) {
  // A user alone, or an empty password, does not enable authentication.
  EXPECT_FALSE((http::HTTPAuth{"ovd", std::nullopt}.isEnabled()));
  EXPECT_FALSE((http::HTTPAuth{"ovd", ""}.isEnabled()));
  EXPECT_TRUE((http::HTTPAuth{std::nullopt, "pw"}.isEnabled()));
}

}  // namespace
}  // namespace ovd::server
