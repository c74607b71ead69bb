#include "platform/memory_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace qel::platform {
namespace {

// What a copy wrote to a temporary file.
std::string CopyOf(memory_stream& stream) {
  std::FILE* out = std::tmpfile();
  stream.copy_to(out);
  std::rewind(out);
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, got);
  std::fclose(out);
  return text;
}

TEST(MemoryStream, KeepsWhatWasWrittenAndACopyTakesItAll) {
  memory_stream stream;
  ASSERT_NE(stream.file(), nullptr);
  EXPECT_EQ(CopyOf(stream), "");
  std::fputs("first line\n", stream.file());
  std::fprintf(stream.file(), "%s %d\n", "second", 2);  // left in the stream's buffer, unflushed
  EXPECT_EQ(CopyOf(stream), "first line\nsecond 2\n");
  const std::string large(100'000, 'x');
  std::fwrite(large.data(), 1, large.size(), stream.file());
  EXPECT_EQ(CopyOf(stream), "first line\nsecond 2\n" + large);
}

// A writer on another thread puts whole lines in with one call each: every copy taken while it
// writes holds whole lines only, each copy at least as long as the one before.
TEST(MemoryStreamConcurrency, ACopyWhileAnotherThreadWritesHoldsWholeLines) {
  memory_stream stream;
  ASSERT_NE(stream.file(), nullptr);
  const std::string line = std::string(200, 'y') + "\n";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) std::fwrite(line.data(), 1, line.size(), stream.file());
    done = true;
  });
  std::size_t previous = 0;
  while (!done.load()) {
    const std::string copy = CopyOf(stream);
    ASSERT_EQ(copy.size() % line.size(), 0u);
    ASSERT_GE(copy.size(), previous);
    previous = copy.size();
  }
  writer.join();
  EXPECT_EQ(CopyOf(stream).size(), 2000 * line.size());
}

}  // namespace
}  // namespace qel::platform
