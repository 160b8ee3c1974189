#include "util/sizes.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace ovd::util {
namespace {

TEST(FormatSize, DisplayForms) {
  struct Case {
    int64_t size;
    const char* expected;
  };
  const Case cases[] = {
      {0, "0 Bytes"},
      {1, "1 Bytes"},
      {999, "999 Bytes"},
      {1000, "1K"},
      {1024, "1K"},
      {1500, "2K"},  // tie: rounds to the even 2
      {2500, "2K"},  // tie: rounds to the even 2, not up to 3
      {3500, "4K"},
      {999999, "1000K"},
      {1500000, "2M"},
      {1073741823, "1G"},    // just below 1 GiB: no decimals yet
      {1073741824, "1.1G"},  // from 1 GiB: one decimal
      {1500000000, "1.5G"},
      {1099511627775, "1.1T"},      // just below 1 TiB
      {1099511627776, "1.10T"},     // from 1 TiB: two decimals
      {1125000000000000, "1.12P"},  // 1.125 exactly: tie to even
      {std::numeric_limits<int64_t>::max(), "9.22E"},
      {-1500, "-2K"},
      {-5, "-5 Bytes"},
      {std::numeric_limits<int64_t>::min(), "-9.22E"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.size), c.expected) << c.size;
}

TEST(FormatSize, ExplicitDecimalsAndSingular) {
  EXPECT_EQ(formatSize(1500, 2), "1.50K");
  EXPECT_EQ(formatSize(1099511627776, 0), "1T");
  EXPECT_EQ(formatSize(1500, -3), "2K");  // negative decimals count as none
  EXPECT_EQ(formatSize(1, std::nullopt, false), "1 Byte");
  EXPECT_EQ(formatSize(2, std::nullopt, false), "2 Bytes");
}

TEST(ParseSizeString, AcceptedForms) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  const Case cases[] = {
      {"20G", 21474836480},
      {"1.5 k", 1536},
      {"  7  ", 7},
      {"7b", 7},
      {"1.1K", 1126},  // truncated, not rounded
      {"0.5M", 524288},
      {"2T", 2 * ONE_TB},
      {"9007199254740993", 9007199254740993},  // exact beyond double precision
      {"8388607T", 8388607 * ONE_TB},          // the largest whole terabyte count that fits
  };
  for (const auto& c : cases) EXPECT_EQ(parseSizeString(c.text), c.expected) << c.text;
}

TEST(ParseSizeString, Errors) {
  try {
    parseSizeString("1KB");
    FAIL() << "1KB parsed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid size format: 1KB");
  }
  for (const char* empty : {"", "   "}) {
    try {
      parseSizeString(empty);
      FAIL() << "empty text parsed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "sizeStr cannot be empty");
    }
  }
  for (const char* bad :
       {"K", ".5K", "5.K", "-1K", "1,5K", "1 2K", "1X", "1e3", "0x10", "8388608T", "99999999999999999999"}) {
    EXPECT_THROW(parseSizeString(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(parseSizeString(std::string(100, '1')), std::invalid_argument);  // refused by length
}

}  // namespace
}  // namespace ovd::util
