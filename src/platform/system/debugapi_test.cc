/*
 * Exercises debug output through the capture and through a configured file, then debugger
 * detection with and without a real tracer. Environment changes are undone within the test that
 * makes them.
 */
#include "platform/debugapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/processthreadsapi.h"
#include "platform/testing/debug_output.h"
#include "sandbox.h"
#include "tracer.h"

namespace qel::platform {
namespace {

TEST(DebugOutput, CapturedInTestsNarrowAndWide) {
  testing::debug_output_capture capture;
  OutputDebugStringA("one\n");
  OutputDebugStringW(L"zwei \u00fc\n");
  OutputDebugStringA(nullptr);
  // The wide string arrives as UTF-8, so U+00FC becomes the bytes C3 BC, and the null call adds
  // nothing.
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
  // Two separate calls yield ab, which shows that the second open appends and that the text sent
  // while the variable was unset went nowhere.
  EXPECT_EQ(qel::test::read_file(file), "ab");
}

TEST(DebuggerPresence, UntracedProcess) {
  EXPECT_EQ(IsDebuggerPresent(), FALSE);
  BOOL present = TRUE;
  ASSERT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &present));
  EXPECT_EQ(present, FALSE);
  // A handle other than the current process's is refused.
  EXPECT_FALSE(CheckRemoteDebuggerPresent(reinterpret_cast<HANDLE>(0x1234), &present));
}

TEST(DebuggerPresence, TracedProcess) {
  {
    test::tracer debugger;
    // Some environments forbid tracing, which says nothing about the code under test.
    if (!debugger.tracing()) GTEST_SKIP() << "this process cannot be traced here";
    EXPECT_EQ(IsDebuggerPresent(), TRUE);
    BOOL present = FALSE;
    ASSERT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &present));
    EXPECT_EQ(present, TRUE);
  }
  // The inner scope has destroyed the tracer, so the answer must be read afresh and not
  // remembered.
  EXPECT_EQ(IsDebuggerPresent(), FALSE) << "the tracer has gone";
}

}  // namespace
}  // namespace qel::platform
