// PROVISIONAL: the in-memory mode of the root library's block-cached file object
// (`qel::root::CGenericFile` opened with `OpenMemory`), as far as the gzip writer and the gzip
// stream use it. The file object itself is being built elsewhere; when it lands, `generic_file`
// below names it and this stand-in goes.
#pragma once

#include <cstdint>
#include <memory>

namespace qel::bugreport::deps {

class memory_file {
 public:
  static constexpr std::uint64_t capacity = 65536;

  // An empty store of 64 KiB that never grows; its size is the capacity. Returns the status
  // (8 when the buffer cannot be had).
  std::uint32_t OpenMemory();
  // A negative position: status 131, position unchanged.
  bool Seek(std::int64_t position);
  // Up to `count` bytes at the position; `count` becomes the bytes read. Beyond the size:
  // status 38 and 0 bytes; exactly at the size: success with 0 bytes.
  bool Read(void* buffer, std::uint64_t& count);
  // Writes at the position; a write past the size fails with status 87 and writes nothing.
  bool Write(const void* buffer, std::uint64_t& count);

  std::uint64_t Position() const { return position_; }
  // The Windows error code of the last operation (0 success).
  std::uint32_t Status() const { return status_; }
  void SetStatus(std::uint32_t status) { status_ = status; }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::uint32_t status_ = 0;
};

using generic_file = memory_file;

}  // namespace qel::bugreport::deps
