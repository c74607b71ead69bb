// A plain, byte-oriented SHA-256 (FIPS 180-4) that needs neither the processor feature word nor
// the older layer's start-up, so random numbers work before either exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::root::detail {

class sha256_basic {
 public:
  sha256_basic();
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> finish();

 private:
  void transform(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::uint64_t total_ = 0;
};

}  // namespace qel::root::detail
