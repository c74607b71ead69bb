// Shared expectations of the settings tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "log/testing/log_capture.h"

namespace qel::settings::test {

// The operation returns `code` and logs exactly one error on "settings" that begins with
// `log_text`.
inline void expect_one_logged_failure(const char* log_text, const std::function<std::uint32_t()>& operation,
                                      std::uint32_t code) {
  SCOPED_TRACE(log_text);
  log::test::log_capture capture;
  EXPECT_EQ(operation(), code);
  const auto errors = capture.messages("error", "settings");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(log_text, 0), 0u) << errors[0];
}

}  // namespace qel::settings::test
