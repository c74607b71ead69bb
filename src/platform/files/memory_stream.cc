#include "platform/memory_stream.h"

#include <stdio.h>
#include <stdlib.h>

namespace qel::platform {

memory_stream::memory_stream() : file_(::open_memstream(&data_, &size_)) {}

memory_stream::~memory_stream() {
  if (file_ != nullptr) std::fclose(file_);
  ::free(data_);
}

void memory_stream::copy_to(std::FILE* out) {
  if (file_ == nullptr) return;
  ::flockfile(file_);
  std::fflush(file_);  // sets data_ and size_; the stream's lock is recursive
  if (size_ != 0) std::fwrite(data_, 1, size_, out);
  ::funlockfile(file_);
  std::fflush(out);
}

}  // namespace qel::platform
