/*
 * Checks that a log_capture takes the place of the process's logger while it lives, records
 * statements at even the lowest level, and puts the former logger back when it ends.
 */
#include "log/testing/log_capture.h"

#include <gtest/gtest.h>

#include "log/log_client.h"
#include "log/testing/test_support.h"

namespace qel::log {
namespace {

TEST(LogCapture, KeepsEveryLevelAndRestoresThePreviousLogger) {
  const auto before = GetLogger();
  {
    test::log_capture capture;
    EXPECT_NE(GetLogger(), before);
    // The wide text must arrive as UTF-8: U+00E9 becomes the two bytes C3 A9.
    LogWide(level::debug, test::kSite, L"d\u00e9");
    // The stream is a temporary that ends with this statement, and its pieces must by then form
    // one record, "n 1".
    NoticeStream(test::kSite) << "n " << 1;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, "debug");
    EXPECT_EQ(records[0].module, "bug_report");
    EXPECT_EQ(records[0].message, "d\xc3\xa9");
    EXPECT_EQ(capture.messages("notice"), std::vector<std::string>{"n 1"});
    EXPECT_TRUE(capture.contains("notice", "n "));
    EXPECT_FALSE(capture.contains("error", "n "));
  }
  EXPECT_EQ(GetLogger(), before);
}

}  // namespace
}  // namespace qel::log
