#include "util/text.h"

#include <gtest/gtest.h>

namespace ovd::util {
namespace {

TEST(Text, Utf8DecodesKnownEncodings) {
  EXPECT_EQ(utf8("plain ascii"), "plain ascii");
  EXPECT_EQ(utf8("caf\xc3\xa9 \xe6\xaa\x94\xe6\xa1\x88"), "caf\xc3\xa9 \xe6\xaa\x94\xe6\xa1\x88");  // UTF-8 stays
  // Big5 (cp950) "檔案" decodes even when the locale is not Chinese.
  EXPECT_EQ(utf8("\xc0\xc9\xae\xd7"), "\xe6\xaa\x94\xe6\xa1\x88");
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(isValidUtf8("caf\xe9"));
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));  // overlong
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
}  // namespace ovd::util
