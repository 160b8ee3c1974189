/*
 * Checks real catalogue rules and precedence cases, where each case lists counts with the form
 * index they must give, then malformed rules and reading the rule from a header.
 */
#include "console/plural_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovd::console {
namespace {

TEST(PluralRule, EvaluatesCatalogueRules) {
  struct Case {
    const char* expression;
    int count;
    std::vector<std::pair<uint64_t, uint64_t>> expected;  // n -> form
  };
  // Each pair is n followed by the expected form index.
  const Case cases[] = {
      {"n != 1", 2, {{0, 1}, {1, 0}, {2, 1}}},
      {"(n > 1)", 2, {{0, 0}, {1, 0}, {2, 1}}},
      {"0", 1, {{0, 0}, {1, 0}, {1000, 0}}},
      {"(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2)",
       3,
       {{1, 0}, {2, 1}, {5, 2}, {11, 2}, {12, 2}, {21, 0}, {22, 1}, {111, 2}}},
      {"n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5",
       6,
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {11, 4}, {100, 5}, {102, 5}}},
      {"!n", 2, {{0, 1}, {7, 0}}},
      {"n / 0 + n % 0", 1, {{5, 0}}},  // no trap on division by zero
      {"1 + 2 * n", 1, {{3, 7}}},
      {"(1 + 2) * n", 1, {{3, 9}}},
      {"n - 1 - 1", 1, {{5, 3}}},  // left-associative
      {"12 / n / 2", 1, {{2, 3}}},
      {"n<=1?0:n>=5?2:1", 3, {{1, 0}, {2, 1}, {5, 2}}},
  };
  for (const auto& c : cases) {
    PluralRule rule = PluralRule::parse(c.expression, c.count);
    EXPECT_EQ(rule.count(), c.count);
    // The expression and n are printed on failure to show which case broke.
    for (auto [n, form] : c.expected) EXPECT_EQ(rule.index(n), form) << c.expression << " n=" << n;
  }
  PluralRule english;
  EXPECT_EQ(english.count(), 2);
  EXPECT_EQ(english.index(1), 0u);
  EXPECT_EQ(english.index(0), 1u);
}

TEST(PluralRule, RejectsMalformedRules) {
  // Forty nested pairs go well past MAX_DEPTH, which sixteen already exceed.
  std::string deep = std::string(40, '(') + "n" + std::string(40, ')');
  std::string longRule = "n";
  while (longRule.size() <= 512) longRule += " + n";
  // Also covers a lone "=" or "&", which the grammar lacks, and a 20-digit number beyond the
  // 18-digit limit.
  for (const std::string& bad :
       {std::string(""), std::string("n +"), std::string("(n"), std::string("n ? 1"), std::string("x"),
        std::string("n == = 1"), std::string("1 2"), std::string("n = 1"), std::string("n & 1"),
        std::string("99999999999999999999"), deep, longRule}) {
    EXPECT_THROW(PluralRule::parse(bad, 2), PluralRuleError) << bad;
  }
  // Form counts just outside 1 to 16.
  EXPECT_THROW(PluralRule::parse("0", 0), PluralRuleError);
  EXPECT_THROW(PluralRule::parse("0", 17), PluralRuleError);
}

TEST(PluralRule, ReadsCatalogueHeader) {
  EXPECT_EQ(PluralRule::fromHeader("Content-Type: text/plain; charset=UTF-8\n").index(0),
            1u);  // default rule
  PluralRule three = PluralRule::fromHeader("Language: x\nPlural-Forms: nplurals=3; plural=n%3;\n");
  EXPECT_EQ(three.count(), 3);
  EXPECT_EQ(three.index(5), 2u);
  // Keys in reverse order and no trailing ';' still parse.
  PluralRule reversed = PluralRule::fromHeader("Plural-Forms: plural=(n > 1); nplurals=2");
  EXPECT_EQ(reversed.index(0), 0u);
  for (const char* bad : {"Plural-Forms: nplurals=x; plural=n;\n", "Plural-Forms: nplurals=2;\n",
                          "Plural-Forms: nplurals=2; plural=n +;\n"}) {
    EXPECT_THROW(PluralRule::fromHeader(bad), PluralRuleError) << bad;
  }
}

}  // namespace
}  // namespace ovd::console
