#include "root/exceptions.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qel::exceptions {
namespace {

TEST(Exceptions, CodeAloneHasUnknownMessage) {
  const error e(87);
  EXPECT_EQ(e.code(), 87);
  EXPECT_STREQ(e.what(), "Unknown exception");
  EXPECT_NE(e.origin(), 0u);
}

TEST(Exceptions, DescribeFollowsNesting) {
  try {
    try {
      throw error(5, "Access failed");
    } catch (...) {
      std::throw_with_nested(error("outer {}", std::wstring(L"x")));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "Exception: outer x\nException: Access failed\nCode: 0x00000005 (5)");
  }
}

}  // namespace
}  // namespace qel::exceptions
