#include "app/packer/threadbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <istream>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "app/packer/testing/test_archives.h"

namespace qel::bugreport {
namespace {

using testing::pattern;

// Reads everything until the end, in pieces of random sizes.
std::string drain(std::istream& in, std::mt19937& random, std::size_t limit = std::string::npos) {
  std::string got;
  std::uniform_int_distribution<std::size_t> sizes(1, 100000);
  char buffer[100000];
  while (got.size() < limit) {
    in.read(buffer, static_cast<std::streamsize>(std::min(sizes(random), limit - got.size())));
    got.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  return got;
}

TEST(Threadbuf, CloseWriteHandsOverTheRestThenEnds) {
  threadbuf pipe;
  std::ostream out(&pipe);
  std::istream in(&pipe);
  out << "hello";
  pipe.close_write();
  pipe.close_write();  // idempotent
  std::string got;
  std::getline(in, got, '\0');
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(in.eof());
  out << "more";
  EXPECT_TRUE(out.bad()) << "a write after close_write fails";
}

TEST(Threadbuf, SyncHandsOverWithoutClosing) {
  threadbuf pipe;
  std::ostream out(&pipe);
  std::istream in(&pipe);
  out << "abc" << std::flush;
  char buffer[3];
  ASSERT_TRUE(in.read(buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "abc");
  pipe.close_write();
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

TEST(Threadbuf, CloseReadEndsTheReaderAndFailsTheWriter) {
  threadbuf pipe;
  std::ostream out(&pipe);
  std::istream in(&pipe);
  out << "x" << std::flush;
  pipe.close_read();
  pipe.close_read();  // idempotent
  EXPECT_EQ(in.get(), std::char_traits<char>::eof()) << "nothing is read after close_read";
  // The hand-over buffer takes one more 64 KiB and then the writer fails instead of waiting.
  const std::string big = pattern(4 * threadbuf::buffer_size);
  out.write(big.data(), static_cast<std::streamsize>(big.size()));
  EXPECT_TRUE(out.bad());
  pipe.close_write();  // still ends: nothing waits for a reader that has gone
}

TEST(ThreadbufConcurrency, ReaderGetsExactlyWhatTheWriterWrote) {
  const std::string data = pattern(3'000'000, 5);
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    threadbuf pipe;
    std::thread writer([&] {
      std::ostream out(&pipe);
      std::mt19937 random(seed);
      std::uniform_int_distribution<std::size_t> sizes(0, 70000);
      for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(sizes(random), data.size() - done);
        if (n % 3 == 0) {
          for (std::size_t i = 0; i < n; ++i) out.put(data[done + i]);
        } else {
          out.write(data.data() + done, static_cast<std::streamsize>(n));
        }
        if (n % 7 == 0) out.flush();
        done += n;
      }
      pipe.close_write();
    });
    std::istream in(&pipe);
    std::mt19937 random(seed * 31);
    const std::string got = drain(in, random);
    writer.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST(ThreadbufConcurrency, CloseReadWakesABlockedWriter) {
  threadbuf pipe;
  std::atomic<std::size_t> written{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    std::ostream out(&pipe);
    const std::string piece = pattern(1024);
    // Far more than the three buffers hold: without a reader the writer must block.
    while (written < 100 * threadbuf::buffer_size && out.write(piece.data(), piece.size())) {
      written += piece.size();
    }
    failed = out.bad();
    pipe.close_write();
  });
  // The put area and the hand-over buffer are full once two buffers' worth went in; the writer
  // then waits in its next hand-over until the reader closes.
  while (written < 2 * threadbuf::buffer_size - 1024) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pipe.close_read();
  writer.join();
  EXPECT_TRUE(failed);
  EXPECT_LT(written, 3 * threadbuf::buffer_size);
}

// Many short runs with every mix of write sizes, flushes, read sizes and an early close of the
// read side; the reader always sees a prefix of what was written and both sides always end.
TEST(ThreadbufConcurrency, StressEarlyAndLateCloses) {
  const std::string data = pattern(400'000, 9);
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    threadbuf pipe;
    std::mt19937 plan(seed);
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, data.size())(plan);
    const std::size_t read_limit = plan() % 2 ? length : std::uniform_int_distribution<std::size_t>(0, length)(plan);
    std::thread writer([&pipe, &data, length, seed] {
      std::ostream out(&pipe);
      std::mt19937 random(seed + 1000);
      std::uniform_int_distribution<std::size_t> sizes(1, 90000);
      for (std::size_t done = 0; done < length && out;) {
        const std::size_t n = std::min(sizes(random), length - done);
        out.write(data.data() + done, static_cast<std::streamsize>(n));
        if (random() % 4 == 0) out.flush();
        done += n;
      }
      pipe.close_write();
    });
    std::istream in(&pipe);
    const std::string got = drain(in, plan, read_limit);
    pipe.close_read();
    writer.join();
    ASSERT_EQ(got.size(), read_limit);
    EXPECT_TRUE(got == data.substr(0, read_limit));
  }
}

}  // namespace
}  // namespace qel::bugreport
