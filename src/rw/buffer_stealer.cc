#include "rw/buffer_stealer.h"

#include <algorithm>

namespace qel::rw {

void BufferStealer::Reserve(std::uint64_t count) {
  const std::uint64_t wanted = std::min(count, reserve_limit);
  if (wanted > bytes_.capacity()) bytes_.reserve(wanted);
}

void BufferStealer::Write(const std::uint8_t* bytes, std::uint64_t count) {
  bytes_.insert(bytes_.end(), bytes, bytes + count);
}

}  // namespace qel::rw
