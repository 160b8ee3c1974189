#include "core/json.h"

#include <gtest/gtest.h>

namespace ovd::core {
namespace {

TEST(JSON, NestingUpToTheLimitParsesAndBeyondIsRefused) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_NO_THROW(parseJSON(nested(MAX_JSON_DEPTH, '[', ']')));
  EXPECT_THROW(parseJSON(nested(MAX_JSON_DEPTH + 1, '[', ']')), JSONError);
  // A body of tens of thousands of levels is refused without recursing.
  EXPECT_THROW(parseJSON(nested(60000, '[', ']')), JSONError);
  std::string objects;
  for (size_t i = 0; i < 30000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(30000, '}');
  EXPECT_THROW(parseJSON(objects), JSONError);
  // Unbalanced input is refused as soon as the depth is exceeded.
  EXPECT_THROW(parseJSON(std::string(100000, '[')), JSONError);
}

TEST(JSON, BracketsInsideStringsDoNotCount) {
  std::string text = "{\"k\":\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"}";
  Value v = parseJSON(text);
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.asObject().get("k").asString().size(), 1001u);
  EXPECT_EQ(parseJSON("[\"\\\\\", [1]]").asArray().size(), 2u);
}

}  // namespace
}  // namespace ovd::core
