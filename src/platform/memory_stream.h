// A C stream that keeps what is written to it in memory (no Windows counterpart): a place for
// lines that wait until their destination is known, without a file. Making one costs an
// allocation, where a temporary file costs the file system an inode (std::tmpfile on a busy
// file system took the better part of a millisecond).
#pragma once

#include <cstdio>
#include <memory>

namespace qel::platform {

class memory_stream {
 public:
  memory_stream();
  ~memory_stream();
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;

  // The stream; null when memory ran out. Writers may use it from any thread; it is unbuffered,
  // so each write reaches the held text whole and at once.
  std::FILE* file() const { return file_; }
  // Writes what the stream holds so far to `out` and flushes it. What is written meanwhile or
  // afterwards stays in the stream.
  void copy_to(std::FILE* out) const;

 private:
  struct held;
  friend struct memory_stream_io;
  std::unique_ptr<held> held_;
  std::FILE* file_ = nullptr;
};

}  // namespace qel::platform
