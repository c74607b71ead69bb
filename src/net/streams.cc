/*
 * Supplies the base behaviour of the streams and the in-memory request body. Read and Seek share
 * one position that never passes the vector's end, so the subtraction in Read cannot wrap.
 */
#include "net/streams.h"

#include <algorithm>
#include <cstring>

#include "root/exceptions.h"

namespace qel::net {

std::uint64_t IInputStream::Seek(std::uint64_t, std::uint32_t) { return unknown; }

void IOutputStream::Reserve(std::uint64_t) {}

std::uint64_t SimpleBufInputStream::Size() { return bytes_.size(); }

std::uint64_t SimpleBufInputStream::Read(std::uint8_t* buffer, std::uint64_t capacity) {
  const std::uint64_t count = std::min<std::uint64_t>(capacity, bytes_.size() - position_);
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (count > 0) std::memcpy(buffer, bytes_.data() + position_, count);
  position_ += count;
  return count;
}

std::uint64_t SimpleBufInputStream::Seek(std::uint64_t offset, std::uint32_t origin) {
  std::uint64_t target;
  switch (origin) {
    case 0:
      target = offset;
      break;
    case 1:
      // Unsigned wrap-around makes backward steps possible: position 6 plus 2^64-1 gives 5.
      target = position_ + offset;
      break;
    case 2:
      target = bytes_.size() + offset;
      break;
    default:
      throw exceptions::error("qel::net::SimpleBufInputStream::Seek: Unknown seek method value");
  }
  if (target > bytes_.size()) {
    position_ = bytes_.size();
    throw exceptions::error("qel::net::SimpleBufInputStream::Seek: Invalid seek");
  }
  position_ = target;
  return position_;
}

}  // namespace qel::net
