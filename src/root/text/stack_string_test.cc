/*
 * Checks when a stack_wstring keeps its text inside the object and when it moves to the heap, and
 * how the arena hands out its buffer.
 */
#include "root/stack_string.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::root {
namespace {

TEST(StackWstring, TextsThatFitStayInsideTheObject) {
  struct row {
    std::size_t length;
    bool in_place;
  };
  // The terminator takes a place too: 255 characters plus one fill the 256 exactly, and 256
  // characters no longer fit.
  for (const row& r : {row{0, true}, row{1, true}, row{255, true}, row{256, false}, row{1000, false}}) {
    SCOPED_TRACE(r.length);
    const std::wstring text(r.length, L'k');
    stack_wstring<256> path(text);
    EXPECT_EQ(path.view(), text);
    EXPECT_EQ(path.in_place(), r.in_place);
    EXPECT_EQ(path.c_str()[r.length], L'\0');
  }
}

TEST(StackWstring, GrowingPastTheBufferMovesToTheHeapAndCopiesAreIndependent) {
  stack_wstring<64> name(L"short");
  ASSERT_TRUE(name.in_place());
  // Growth through str() counts as well: 5 + 100 = 105 characters outgrow the 64.
  name.str().append(100, L'x');
  EXPECT_FALSE(name.in_place());
  EXPECT_EQ(name.size(), 105u);
  stack_wstring<64> copy(std::wstring_view(L"again"));
  EXPECT_TRUE(copy.in_place());
  // The write through other must not show in copy, so the two cannot share a buffer.
  stack_wstring<64> other = copy;
  other.str()[0] = L'A';
  EXPECT_EQ(copy.view(), L"again");
  EXPECT_EQ(other.view(), L"Again");
  EXPECT_TRUE(other.in_place());
  other = name;
  EXPECT_EQ(other.view(), name.view());
}

TEST(StackArena, RequestsTakeAllThatIsFreeAndOnlyTheLastReleaseCounts) {
  detail::stack_arena<64> arena;
  void* first = arena.allocate(8);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(arena.allocate(4), nullptr);  // the first request took the whole buffer
  arena.deallocate(first);
  // Once released, the buffer can be granted whole again, from the same start.
  void* again = arena.allocate(64);
  EXPECT_EQ(again, first);
  EXPECT_EQ(arena.allocate(65), nullptr);
  EXPECT_TRUE(arena.owns(again));
  int outside = 0;
  EXPECT_FALSE(arena.owns(&outside));
}

}  // namespace
}  // namespace qel::root
