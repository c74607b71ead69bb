/*
 * Checks system_message() for two known codes, whose texts must come without a line end, and for
 * an unknown one.
 */
#include "root/system_message.h"

#include <gtest/gtest.h>

namespace qel::root {
namespace {

TEST(SystemMessage, TheSystemsTextOfACodeWithoutItsLineEndAndNothingForAnUnknownCode) {
  EXPECT_EQ(system_message(3), L"The system cannot find the path specified.");
  EXPECT_EQ(system_message(5), L"Access is denied.");
  EXPECT_EQ(system_message(0x7fff'fff0), L"");
}

}  // namespace
}  // namespace qel::root
