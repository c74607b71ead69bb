/*
 * Checks the copied text, the returned code and the characters beyond the given size, with buffers
 * prefilled with '#' so that a stray write shows.
 */
#include "settings/caller_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::settings {
namespace {

TEST(CallerBuffer, CopiesWhatFitsAndEndsItWithANul) {
  struct copy_case {
    const wchar_t* text;
    std::size_t size;
    const wchar_t* written;  // the buffer's text up to its NUL
    std::uint32_t code;
  };
  const copy_case cases[] = {
      {L"abc", 5, L"abc", 0}, {L"abc", 4, L"abc", 0}, {L"abc", 3, L"ab", 122},
      {L"abc", 1, L"", 122},  {L"", 1, L"", 0},       {L"", 2, L"", 0},
  };
  for (const copy_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size);
    // Longer than the largest size in the table, 5, so that every case leaves a tail to inspect.
    std::wstring buffer(8, L'#');
    EXPECT_EQ(CopyToCallerBuffer(c.text, buffer.data(), c.size), c.code);
    EXPECT_EQ(std::wstring(buffer.c_str()), c.written);
    // Nothing beyond the size is touched.
    EXPECT_EQ(buffer.substr(c.size), std::wstring(8 - c.size, L'#'));
  }
}

TEST(CallerBuffer, AnEmptyBufferGetsNothing) {
  wchar_t buffer[1] = {L'#'};
  // Without the early return for 0, size - 1 would wrap and the whole text would be copied.
  EXPECT_EQ(CopyToCallerBuffer(L"abc", buffer, 0), 122u);
  EXPECT_EQ(buffer[0], L'#');
}

}  // namespace
}  // namespace qel::settings
