#include "content/exclude_filter.h"

#include <gtest/gtest.h>

#include "content/errors.h"

namespace ovd::content {
namespace {

struct FilterCase {
  const char* patterns;
  const char* name;
  bool excluded;
};

TEST(ExcludeFilterTest, MatchesNamesWildcardsAndExpressions) {
  const FilterCase cases[] = {
      // pieces are trimmed, empty pieces dropped
      {" *.log , ,re:^\\. ", "app.log", true},
      {" *.log , ,re:^\\. ", ".env", true},
      {" *.log , ,re:^\\. ", "log", false},
      {" *.log , ,re:^\\. ", "app.log.txt", false},
      {" *.log , ,re:^\\. ", "a.env", false},
      // a wildcard covers the whole name, an expression is searched anywhere
      {"tmp", "tmp", true},
      {"tmp", "mytmpfile", false},
      {"re:tmp", "mytmpfile", true},
      {"re:^tmp$", "mytmpfile", false},
      {"node_modules", "node_modules", true},
      {"node_modules", "node_modules2", false},
      // wildcard syntax
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file10.txt", false},
      {"?", "\xC3\xA9", true},  // one character, not one byte
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"[abc]*", "apple", true},
      {"[abc]*", "dog", false},
      {"[!abc]*", "dog", true},
      {"[!abc]*", "apple", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},  // "]" first in a set is a member
      {"[", "[", true},    // an unclosed bracket is literal
      {"x[.", "x[.", true},
      {"*.TXT", "a.txt", false},  // case-sensitive outside Windows
      // Python-style expression syntax
      {"re:(?P<num>\\d+)\\.bak$", "x12.bak", true},
      {"re:(?P<num>\\d+)\\.bak$", "x.bak", false},
      {"re:^\\w+$", "caf\xC3\xA9", true},  // Unicode word characters
      {"re:^a",
       "\xFF"
       "abc",
       false},  // a name that is not UTF-8 never fails the match
  };
  for (const auto& c : cases) {
    ExcludeFilter filter(c.patterns);
    EXPECT_EQ(filter.matches(c.name), c.excluded)
        << "patterns \"" << c.patterns << "\" name \"" << c.name << "\"";
  }
}

TEST(ExcludeFilterTest, PiecesAndEmptyFilter) {
  ExcludeFilter two(" *.log , ,re:^\\. ,");
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two.pieces(), (std::vector<std::string>{"*.log", "re:^\\."}));

  for (const char* text : {"", " , ,", ","}) {
    ExcludeFilter none(text);
    EXPECT_TRUE(none.empty()) << text;
    EXPECT_FALSE(none.matches("anything"));
  }
  EXPECT_TRUE(ExcludeFilter().empty());
}

TEST(ExcludeFilterTest, BadExpressionFailsAtConstructionWithItsPiece) {
  for (const char* text : {"*.log, re:(unclosed", "re:*abc", "re:[z-a]"}) {
    try {
      ExcludeFilter filter(text);
      FAIL() << "no error for " << text;
    } catch (const ExcludePatternError& e) {
      std::string message = e.what();
      EXPECT_EQ(message.rfind("Invalid exclude pattern \"re:", 0), 0u) << message;
      EXPECT_NE(message.find("(at offset "), std::string::npos) << message;
    }
  }
  // A bracket the wildcard syntax cannot close is not an error.
  EXPECT_NO_THROW(ExcludeFilter("[abc"));
}

}  // namespace
}  // namespace ovd::content
