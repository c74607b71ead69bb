#include "platform/debugapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/testing/debug_output.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

TEST(DebugOutput, CapturedInTestsNarrowAndWide) {
  testing::debug_output_capture capture;
  OutputDebugStringA("one\n");
  OutputDebugStringW(L"zwei \u00fc\n");
  OutputDebugStringA(nullptr);
  EXPECT_EQ(capture.text(), "one\nzwei \xc3\xbc\n");
}

TEST(DebugOutput, SilentByDefaultAndAppendedToTheConfiguredFile) {
  const std::string file = qel::test::sandbox_path("debug.txt");
  ::unsetenv("QEL_DEBUG_OUTPUT");
  OutputDebugStringA("nowhere");
  ::setenv("QEL_DEBUG_OUTPUT", file.c_str(), 1);
  OutputDebugStringA("a");
  OutputDebugStringW(L"b");
  ::unsetenv("QEL_DEBUG_OUTPUT");
  EXPECT_EQ(qel::test::read_file(file), "ab");
}

}  // namespace
}  // namespace qel::platform
