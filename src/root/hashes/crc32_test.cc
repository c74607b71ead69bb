/*
 * Checks the CRC routines against zlib, the standard check value and the table recurrence. A
 * shared list pairs each routine with a feature word that selects it and with whether this
 * processor can run it; tests that execute routines skip the unavailable ones. Some tests force
 * the global feature word and go through the public function, while the random-split test calls
 * the routine directly on the raw register.
 */
#include "root/hashes/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "root/hashes/cpu_features.h"

namespace qel::root {
namespace {

using detail::crc32_routine;

struct routine_case {
  const char* name;
  crc32_routine routine;
  std::uint64_t word;  // a dispatch word that selects it
  bool available;
};

std::vector<routine_case> routines() {
  // The folding code is compiled for SSE4.1 as well as PCLMUL, so both must be present before it
  // may run.
  const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return {
      {"slice8", crc32_routine::slice8, 0, true},
      {"slice4", crc32_routine::slice4, cpu_bit::older_core, true},
      {"pclmul", crc32_routine::pclmul, cpu_bit::pclmul | cpu_bit::older_core, pclmul},
      {"pclmul_avx", crc32_routine::pclmul_avx, cpu_bit::pclmul | cpu_bit::avx,
       pclmul && __builtin_cpu_supports("avx")},
  };
}

// Sets the dispatch word for one test and restores it.
class forced_word {
 public:
  // Changes a global that other callers of crc32 read too; the destructor puts it back even when a
  // test leaves its scope early.
  explicit forced_word(std::uint64_t word) : saved_(cpu_feature_word.load()) { cpu_feature_word = word; }
  ~forced_word() { cpu_feature_word = saved_; }

 private:
  std::uint64_t saved_;
};

std::uint32_t zlib_crc(const std::uint8_t* data, std::size_t size) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (size > 0) {  // zlib takes 32-bit lengths
    // Pieces of at most 1 GiB fit zlib's length type, and chaining the calls gives the CRC of the
    // whole.
    const uInt piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = ::crc32(crc, data, piece);
    data += piece;
    size -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

TEST(Crc32, SelectionFollowsTheFeatureWord) {
  for (const auto& r : routines()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(detail::select_crc32_routine(r.word), r.routine);
  }
  // AVX alone must not select a folding routine.
  EXPECT_EQ(detail::select_crc32_routine(cpu_bit::avx | cpu_bit::older_core), crc32_routine::slice4);
}

TEST(Crc32, CheckValueWithEveryRoutineForced) {
  const std::string digits = "123456789";
  for (const auto& r : routines()) {
    if (!r.available) continue;
    SCOPED_TRACE(r.name);
    forced_word word(r.word);
    EXPECT_EQ(crc32(0, digits.data(), digits.size()), 0xCBF43926u);
    // An empty piece returns the previous value, as the two complements cancel.
    EXPECT_EQ(crc32(0x12345678, digits.data(), 0), 0x12345678u);
  }
}

TEST(Crc32, PiecesOfEverySizeAndAlignmentGiveTheWholeValue) {
  std::mt19937_64 random(1);
  std::vector<std::uint8_t> buffer(4096 + 32);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
  const std::size_t sizes[] = {1, 15, 16, 31, 32, 127, 128, 129};
  for (const auto& r : routines()) {
    if (!r.available) continue;
    forced_word word(r.word);
    for (const std::size_t size : sizes)
      for (std::size_t offset = 0; offset < 16; ++offset) {
        SCOPED_TRACE(std::string(r.name) + " size " + std::to_string(size) + " offset " + std::to_string(offset));
        // The same piece size repeated over 1 KiB, starting `offset` bytes into the buffer.
        const std::uint8_t* start = buffer.data() + offset;
        std::uint32_t crc = 0;
        // The last piece is cut to fit: size 127 gives eight full pieces, 1,016 bytes, and then
        // one of 8.
        for (std::size_t done = 0; done < 1024; done += size)
          crc = crc32(crc, start + done, std::min(size, 1024 - done));
        EXPECT_EQ(crc, zlib_crc(start, 1024));
      }
  }
}

TEST(Crc32, RandomSplitsAgreeWithZlib) {
  std::mt19937_64 random(2);
  std::vector<std::uint8_t> data((6u << 20) + 64);
  for (auto& b : data) b = static_cast<std::uint8_t>(random() >> 17);
  for (const auto& r : routines()) {
    if (!r.available) continue;
    for (int round = 0; round < 12; ++round) {
      const std::size_t offset = random() % 64;
      // Four rounds stay below 300 bytes to exercise the short paths. The offset is below 64 and
      // the total below the size minus 64, so the range ends inside the buffer.
      const std::size_t total = round < 4 ? random() % 300 : random() % (data.size() - 64);
      SCOPED_TRACE(std::string(r.name) + " total " + std::to_string(total) + " offset " + std::to_string(offset));
      const std::uint8_t* start = data.data() + offset;
      std::uint32_t reg = ~0u;
      for (std::size_t done = 0; done < total;) {
        const std::size_t limit = random() % 3 == 0 ? 200 : (1u << 20);
        const std::size_t piece = std::min<std::size_t>(random() % limit + 1, total - done);
        // The raw register passes between pieces, so the complement is applied once at each end
        // and not per piece.
        reg = detail::run_crc32_routine(r.routine, start + done, piece, reg);
        done += piece;
      }
      EXPECT_EQ(~reg, zlib_crc(start, total));
    }
  }
}

TEST(Crc32, TablesFollowTheirRecurrence) {
  const auto& t = detail::crc32_slicing_table;
  EXPECT_EQ(t[1], 0x77073096u);  // the first entry of the classic byte table
  EXPECT_EQ(t[255], 0x2D02EF8Du);
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; i += 51)
      EXPECT_EQ(t[256 * k + i], (t[256 * (k - 1) + i] >> 8) ^ t[t[256 * (k - 1) + i] & 0xFF]);
}

}  // namespace
}  // namespace qel::root
