/*
 * Table-driven tests pin down the exact results of range parsing, resolving and planning. They
 * also check the URL helpers the range code relies on: decoding, query and form parsing, and
 * overflow-checked number and flag parsing. Each table row is checked in a loop, and the header or
 * range is printed as the failure label so a failing row can be found.
 */
#include "http/range_resolver.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace ovd::http {
namespace {

using std::nullopt;

// Covers the accepted form at its edges: blanks, an end equal to the start, and the largest int64
// value. Suffix ranges, lists, signs, inner blanks, other units and overflow in either number must
// all be refused.
TEST(RangeResolver, ParsesOnlyOneFirstLastRange) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<ByteRange> expected;
  };
  const Case cases[] = {
      {nullopt, nullopt},
      {"", nullopt},
      {"   ", nullopt},
      {"bytes=0-0", ByteRange{0, 0}},
      {"bytes=100-199", ByteRange{100, 199}},
      {"bytes=500-", ByteRange{500, nullopt}},
      {"bytes=999999-", ByteRange{999999, nullopt}},
      {" bytes=1-2 ", ByteRange{1, 2}},
      {"bytes=5-0", nullopt},      // end before start
      {"bytes=-500", nullopt},     // suffix range
      {"bytes=0-1,5-6", nullopt},  // list of ranges
      {"bytes=a-b", nullopt},
      {"bytes=+1-2", nullopt},
      {"bytes=1 -2", nullopt},
      {"items=0-1", nullopt},
      {"bytes 0-1", nullopt},
      {"bytes=9223372036854775807-", ByteRange{INT64_MAX, nullopt}},
      {"bytes=9223372036854775808-", nullopt},  // past int64
      {"bytes=0-99999999999999999999999", nullopt},
      {"bytes=99999999999999999999999-", nullopt},
  };
  // An absent header prints as "<absent>", so it is not confused with the empty string case.
  for (const auto& c : cases) {
    EXPECT_EQ(RangeResolver::parse(c.header), c.expected) << (c.header ? std::string(*c.header) : "<absent>");
  }
}

// These cases fix the clamping arithmetic, for example {500, 5000} on size 1000 becoming 500 to
// 999 with length 500. A start equal to the size is unsatisfiable, and so is any range on a
// zero-byte resource.
TEST(RangeResolver, ResolvesAgainstSize) {
  struct Case {
    std::optional<ByteRange> range;
    std::optional<int64_t> size;
    ResolvedRange expected;
  };
  const Case cases[] = {
      {nullopt, 1000, {0, 999, true, 1000}},
      {nullopt, nullopt, {0, nullopt, true, nullopt}},
      {ByteRange{0, 0}, 1000, {0, 0, true, 1}},
      {ByteRange{100, 199}, 1000, {100, 199, true, 100}},
      {ByteRange{500, 5000}, 1000, {500, 999, true, 500}},
      {ByteRange{500, nullopt}, 1000, {500, 999, true, 500}},
      {ByteRange{999, nullopt}, 1000, {999, 999, true, 1}},
      {ByteRange{1000, nullopt}, 1000, {1000, nullopt, false, nullopt}},
      {ByteRange{999999, nullopt}, 1000, {999999, nullopt, false, nullopt}},
      {ByteRange{INT64_MAX, INT64_MAX}, 1000, {INT64_MAX, INT64_MAX, false, nullopt}},
      {ByteRange{5, 3}, 1000, {5, 3, false, nullopt}},
      {ByteRange{5, 9}, nullopt, {5, 9, true, nullopt}},
      {ByteRange{0, nullopt}, 0, {0, nullopt, false, nullopt}},
  };
  // A missing size prints as -1 in the failure label.
  for (const auto& c : cases) {
    EXPECT_EQ(RangeResolver::resolve(c.range, c.size), c.expected)
        << (c.range ? std::to_string(c.range->start) : "none") << " of " << c.size.value_or(-1);
  }
}

// Each header is run under both policies. The rows that differ show that only unparseable headers
// depend on the policy. A range past the end, such as "bytes=1000-" on 1000 bytes, gives 416 under
// either policy.
TEST(RangeResolver, PlansTheAnswerForBothMalformedPolicies) {
  struct Case {
    std::optional<std::string_view> header;
    RangeOutcome ignore;
    RangeOutcome reject;
  };
  using O = RangeOutcome;
  // The overflowing end counts as malformed rather than out of range, so Ignore answers 200 and
  // Reject answers 416.
  const Case cases[] = {
      {nullopt, O::Whole, O::Whole},
      {"", O::Whole, O::Whole},
      {"bytes=100-199", O::Partial, O::Partial},
      {"bytes=500-", O::Partial, O::Partial},
      {"bytes=0-0", O::Partial, O::Partial},
      {"bytes=1000-", O::Unsatisfiable, O::Unsatisfiable},
      {"bytes=-500", O::Whole, O::Unsatisfiable},
      {"bytes=abc", O::Whole, O::Unsatisfiable},
      {"bytes=0-99999999999999999999", O::Whole, O::Unsatisfiable},
  };
  for (const auto& c : cases) {
    std::string label = c.header ? std::string(*c.header) : "<absent>";
    EXPECT_EQ(RangeResolver::plan(c.header, 1000, MalformedRange::Ignore).outcome, c.ignore) << label;
    EXPECT_EQ(RangeResolver::plan(c.header, 1000, MalformedRange::Reject).outcome, c.reject) << label;
  }
  // An unknown size cannot answer any range.
  EXPECT_EQ(RangeResolver::plan("bytes=0-10", nullopt).outcome, RangeOutcome::Unsatisfiable);
  // With no header there is no range to answer, so an unknown size still gives the whole resource.
  EXPECT_EQ(RangeResolver::plan(nullopt, nullopt).outcome, RangeOutcome::Whole);
}

TEST(URLText, DecodesQueriesAndForms) {
  // urlDecode is expected to leave the bad escapes "%zz" and the trailing "%4" as they are. It
  // keeps '+' unless its second argument is true, and it passes an escaped NUL through as a real
  // byte.
  EXPECT_EQ(urlDecode("a%20b+c%2F%zz%4"), "a b+c/%zz%4");
  EXPECT_EQ(urlDecode("a+b", true), "a b");
  EXPECT_EQ(urlDecode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(urlEncode("a b/ü?"), "a%20b/%C3%BC%3F");

  // Repeated keys collect values in order. A key with no '=' gets an empty value. An empty segment
  // between "&&" adds nothing, and the escaped '&' stays inside the value.
  QueryParams q = parseQueryString("a=1&b=&a=2&c&&d=x%26y+z");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{""}));
  EXPECT_EQ(q["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(q["d"], (std::vector<std::string>{"x&y z"}));
  // Only a, b, c and d are present, which confirms that the empty segment made no key.
  EXPECT_EQ(q.size(), 4u);

  // For a form body, a repeated key keeps only its last value.
  FormData f = parseFormBody("k=1&k=2&empty=");
  EXPECT_EQ(f["k"], "2");
  EXPECT_EQ(f["empty"], "");
}

// parseDecimalDigits accepts bare digits only. parseInteger also accepts a sign and surrounding
// blanks. Both refuse values past the int64 range instead of wrapping.
TEST(URLText, ParsesNumbersAndFlagsWithoutOverflow) {
  EXPECT_EQ(parseDecimalDigits("0"), 0);
  EXPECT_EQ(parseDecimalDigits("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimalDigits("9223372036854775808"), nullopt);
  EXPECT_EQ(parseDecimalDigits("-1"), nullopt);
  EXPECT_EQ(parseDecimalDigits(" 1"), nullopt);
  EXPECT_EQ(parseDecimalDigits(""), nullopt);

  EXPECT_EQ(parseInteger(" -42 "), -42);
  EXPECT_EQ(parseInteger("+7"), 7);
  EXPECT_EQ(parseInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInteger("99999999999999999999"), nullopt);
  EXPECT_EQ(parseInteger("1e3"), nullopt);

  // Flag parsing is expected to be case-insensitive. It gives false for absent or empty input and
  // nullopt for a word it does not know.
  EXPECT_EQ(parseURLBooleanParam(std::nullopt), false);
  EXPECT_EQ(parseURLBooleanParam(""), false);
  EXPECT_EQ(parseURLBooleanParam("YES"), true);
  EXPECT_EQ(parseURLBooleanParam("On"), true);
  EXPECT_EQ(parseURLBooleanParam("0"), false);
  EXPECT_EQ(parseURLBooleanParam("maybe"), nullopt);
  EXPECT_EQ(parseURLBooleanParam(true), true);

  QueryParams args{{"n", {"12", "13"}}, {"neg", {"-3"}}, {"big", {"99999999999999999999"}}, {"x", {"abc"}}};
  // Only the first of several values is used. A negative or overflowing value falls back to the
  // given default, and a missing key without a default gives nullopt.
  EXPECT_EQ(parsePositiveDebugIntArg(args, "n"), 12);
  EXPECT_EQ(parsePositiveDebugIntArg(args, "neg", 5), 5);
  EXPECT_EQ(parsePositiveDebugIntArg(args, "big", 1), 1);
  EXPECT_EQ(parsePositiveDebugIntArg(args, "missing"), nullopt);
  // parseIntArg accepts negatives. It falls back to its default for text or overflow, and that
  // default is 0 when none is given.
  EXPECT_EQ(parseIntArg(args, "neg"), -3);
  EXPECT_EQ(parseIntArg(args, "x", 9), 9);
  EXPECT_EQ(parseIntArg(args, "big", 9), 9);
  EXPECT_EQ(parseIntArg(args, "missing"), 0);
}

}  // namespace
}  // namespace ovd::http
