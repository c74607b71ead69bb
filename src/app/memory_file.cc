// PROVISIONAL: see memory_file.h.
#include "app/memory_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qel::bugreport::deps {
namespace {

constexpr std::uint32_t error_not_enough_memory = 8;
constexpr std::uint32_t error_handle_eof = 38;
constexpr std::uint32_t error_invalid_parameter = 87;
constexpr std::uint32_t error_negative_seek = 131;

}  // namespace

// Opening again replaces the buffer and rewinds. If the allocation fails the size is 0, so later
// reads and writes never touch the null buffer.
std::uint32_t memory_file::OpenMemory() {
  // Zero-filled, so that a read never returns bytes that were never written.
  buffer_.reset(new (std::nothrow) std::uint8_t[capacity]());
  position_ = 0;
  size_ = buffer_ ? capacity : 0;
  status_ = buffer_ ? 0 : error_not_enough_memory;
  return status_;
}

// A position past the end is accepted here; the next Read or Write reports it.
bool memory_file::Seek(std::int64_t position) {
  if (position < 0) {
    status_ = error_negative_seek;
    return false;
  }
  position_ = static_cast<std::uint64_t>(position);
  status_ = 0;
  return true;
}

bool memory_file::Read(void* buffer, std::uint64_t& count) {
  if (position_ > size_) {
    count = 0;
    status_ = error_handle_eof;
    return false;
  }
  // The check above keeps this unsigned subtraction from wrapping. At position 65530 a request for
  // 10 bytes reads 6.
  count = std::min(count, size_ - position_);
  if (count > 0) std::memcpy(buffer, buffer_.get() + position_, count);
  position_ += count;
  status_ = 0;
  return true;
}

bool memory_file::Write(const void* buffer, std::uint64_t& count) {
  // The position is tested first for the same reason. Writes are all or nothing: 10 bytes at 65530
  // fail, while 6 fit exactly.
  if (position_ > size_ || count > size_ - position_) {
    count = 0;
    status_ = error_invalid_parameter;
    return false;
  }
  if (count > 0) std::memcpy(buffer_.get() + position_, buffer, count);
  position_ += count;
  status_ = 0;
  return true;
}

}  // namespace qel::bugreport::deps
