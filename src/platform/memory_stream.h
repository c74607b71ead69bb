// A C stream that keeps what is written to it in memory (no Windows counterpart): a place for
// lines that wait until their destination is known, without a file. Making one costs an
// allocation, where a temporary file costs the file system an inode (std::tmpfile on a busy
// file system took the better part of a millisecond).
#pragma once

#include <cstddef>
#include <cstdio>

namespace qel::platform {

class memory_stream {
 public:
  memory_stream();
  ~memory_stream();
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;

  // The stream; null when memory ran out. Writers may use it from any thread.
  std::FILE* file() const { return file_; }
  // Writes what the stream holds so far to `out` and flushes it. Writers on other threads wait
  // under the stream's lock meanwhile; what they write after the copy stays in the stream.
  void copy_to(std::FILE* out);

 private:
  std::FILE* file_ = nullptr;
  char* data_ = nullptr;  // the stream's buffer, valid after a flush under the stream's lock
  std::size_t size_ = 0;
};

}  // namespace qel::platform
