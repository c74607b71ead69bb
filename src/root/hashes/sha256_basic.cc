/*
 * Hashes a message of any length piece by piece: update gathers bytes in a 64-byte buffer and
 * compresses the buffer whenever it fills, and finish feeds the padding through update as well.
 * Finishing therefore changes the state, and a second message needs a new object.
 */
#include "root/hashes/sha256_basic.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "root/hashes/sha256_transforms.h"

namespace qel::root::detail {

// The generic block transform: plain code, needing neither the feature word nor the older
// layer's start-up.
sha256_basic::sha256_basic() { std::copy(std::begin(sha256_initial_state), std::end(sha256_initial_state), state_.begin()); }

void sha256_basic::transform(const std::uint8_t* block) { sha256_blocks_generic(state_.data(), block, 1); }

void sha256_basic::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t used = total_ % 64;
  total_ += size;
  while (size > 0) {
    const std::size_t take = std::min(size, 64 - used);
    std::memcpy(buffer_.data() + used, bytes, take);
    used += take, bytes += take, size -= take;
    if (used == 64) {
      transform(buffer_.data());
      used = 0;
    }
  }
}

std::array<std::uint8_t, 32> sha256_basic::finish() {
  // Taken before padding, since the update calls below also advance total_.
  const std::uint64_t bits = total_ * 8;
  const std::uint8_t pad = 0x80;
  update(&pad, 1);
  // A 55-byte message needs no zeros after the 0x80; one of 56 bytes needs 63 and spills into a
  // second block.
  const std::uint8_t zero = 0;
  while (total_ % 64 != 56) update(&zero, 1);
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  update(length, 8);
  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  return digest;
}

}  // namespace qel::root::detail
