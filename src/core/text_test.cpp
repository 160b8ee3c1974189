/*
 * Checks that case folding and trimming change only ASCII letters and white space.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace ovd::core {
namespace {

TEST(Text, AsciiHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(asciiLower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(asciiIEquals("Keep-Alive", "keep-alive"));
  EXPECT_FALSE(asciiIEquals("keep-alive", "keep-aliv"));
  // These differ only in their second byte, a non-ASCII one that is compared as it is, so they
  // stay unequal.
  EXPECT_FALSE(asciiIEquals("\xC3\x89", "\xC3\xA9"));
  EXPECT_EQ(trimmed(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimmed(" \t "), "");
  EXPECT_EQ(trimmedView("x"), "x");
}

}  // namespace
}  // namespace ovd::core
