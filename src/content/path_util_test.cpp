/*
 * Checks normPath against a table of inputs: empty text, repeated and trailing separators, ".." at
 * and above the root, and names that only start with dots.
 */
#include "content/path_util.h"

#include <gtest/gtest.h>

namespace ovd::content::posix_path {
namespace {

TEST(PosixPath, NormPathTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b", "/a/b"},     {"a/b", "a/b"},   {"/a//b", "/a/b"}, {"/a/./b/", "/a/b"}, {"/a/../b", "/b"},
      {"../a", "../a"},     {"a/..", "."},    {"", "."},         {"/", "/"},          {"/..", "/"},
      {".", "."},           {"a/", "a"},      {"///", "/"},      {".hidden/x", ".hidden/x"},
      {"...", "..."},       {"a/b/..", "a"},  {"./a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normPath(c.in), c.out) << c.in;
    // Normalizing a result again must leave it unchanged, which also runs every expected output
    // through the isNormalized fast path.
    EXPECT_EQ(normPath(normPath(c.in)), c.out) << "normalising twice: " << c.in;
  }
}

}  // namespace
}  // namespace ovd::content::posix_path
