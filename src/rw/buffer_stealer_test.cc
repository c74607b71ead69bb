/*
 * Checks that the sink joins its writes in order and gives them up once, and that a refused count
 * changes nothing and leaves the sink usable.
 */
#include "rw/buffer_stealer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/winhttp_exception.h"

namespace qel::rw {
namespace {

TEST(BufferStealer, CollectsWritesAndHandsThemOver) {
  BufferStealer sink;
  sink.Reserve(1000);
  EXPECT_EQ(sink.Size(), 0u);
  const std::string pieces[] = {"ab", "cd", "ef"};
  for (const std::string& piece : pieces) {
    sink.Write(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  }
  EXPECT_EQ(sink.Size(), 6u);
  const std::vector<std::uint8_t> bytes = sink.Steal();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdef");
  EXPECT_EQ(sink.Size(), 0u);
}

TEST(BufferStealer, NothingBeyondTheLimitIsHeld) {
  BufferStealer sink(4);
  EXPECT_THROW(sink.Reserve(5), net::WinHttpException);
  EXPECT_THROW(sink.Reserve(~std::uint64_t{0}), net::WinHttpException);  // nothing allocated for it
  // Steal hands over the vector with its capacity, which shows whether a refused Reserve allocated
  // after all.
  EXPECT_LT(sink.Steal().capacity(), 5u);
  sink.Reserve(4);
  const std::string bytes = "abcde";
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  sink.Write(data, 3);
  try {
    // Three bytes are held and two more would make five against a limit of four. The write is
    // refused whole, although its first byte would still fit.
    sink.Write(data + 3, 2);
    ADD_FAILURE() << "nothing thrown";
  } catch (const net::WinHttpException& e) {
    EXPECT_EQ(e.code(), 12152);
    EXPECT_EQ(std::string(e.what()).rfind("The service's answer is larger than 4 bytes.", 0), 0u) << e.what();
  }
  EXPECT_EQ(sink.Size(), 3u);  // the refused bytes are not kept
  sink.Write(data + 3, 1);
  // The sink is full now. A check that added the count to the size would wrap, 4 + (2^64 - 1)
  // being 3, and let this through.
  EXPECT_THROW(sink.Write(data, ~std::uint64_t{0}), net::WinHttpException);
  const std::vector<std::uint8_t> held = sink.Steal();
  EXPECT_EQ(std::string(held.begin(), held.end()), "abcd");
  EXPECT_EQ(BufferStealer::answer_limit, std::size_t{16} << 20);
}

}  // namespace
}  // namespace qel::rw
