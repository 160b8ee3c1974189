/*
 * Checks describeError for a null pointer, a program error and a thrown non-exception value, plus
 * describe on a standard exception.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

namespace ovd::core {
namespace {

TEST(DescribeError, NamesTheHeldException) {
  EXPECT_EQ(describeError(nullptr), "");
  EXPECT_EQ(describeError(std::make_exception_ptr(ConnectionError("relay refused"))), "relay refused");
  EXPECT_EQ(describeError(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(describe(std::invalid_argument("bad port")), "bad port");
}

}  // namespace
}  // namespace ovd::core
