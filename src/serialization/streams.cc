/*
 * Gathers small writes in a fixed buffer ahead of the target vector, and reads bytes back from a
 * position that moves only after the bounds check passes.
 */
#include "serialization/streams.h"

#include <cstring>
#include <stdexcept>

namespace qel::serialization {

void out_blob_stream::write(const void* data, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (inline_size - buffered_ >= count) {
    if (count != 0) std::memcpy(buffer_ + buffered_, bytes, count);
    buffered_ += count;
    return;
  }
  // Flushing first keeps the bytes in write order: with 250 buffered, a write of 10 finds 6 free
  // and starts the emptied buffer.
  finish();
  if (count > inline_size) {
    target_.insert(target_.end(), bytes, bytes + count);
  } else {
    std::memcpy(buffer_, bytes, count);
    buffered_ = count;
  }
}

void out_blob_stream::finish() {
  target_.insert(target_.end(), buffer_, buffer_ + buffered_);
  // A repeated call, such as the destructor's, then appends nothing.
  buffered_ = 0;
}

void throw_missing_data() {
  throw std::runtime_error("qel::serialization::in_blob_stream_base::get_impl: Missing data");
}

void in_blob_stream_base::get_impl(void* destination, std::size_t count) {
  // Compared without adding, so that no count can wrap the position around.
  if (count > remaining()) throw_missing_data();
  if (count != 0) std::memcpy(destination, input_.data() + position_, count);
  position_ += count;
}

}  // namespace qel::serialization
