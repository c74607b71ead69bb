#include "rw/buffer_stealer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

TEST(BufferStealer, HugeReserveHintIsBounded) {
  BufferStealer sink;
  sink.Reserve(~std::uint64_t{0});  // a hostile Content-Length must not throw or allocate it all
  EXPECT_EQ(sink.Size(), 0u);
  const std::uint8_t byte = 7;
  sink.Write(&byte, 1);
  EXPECT_EQ(sink.Size(), 1u);
}

}  // namespace
}  // namespace qel::rw
