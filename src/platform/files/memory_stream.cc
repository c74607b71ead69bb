#include "platform/memory_stream.h"

#include <stdio.h>
#include <sys/types.h>

#include <mutex>
#include <new>
#include <string>

namespace qel::platform {

struct memory_stream::held {
  std::mutex lock;  // guards text
  std::string text;
};

// The stream's write function: the C library calls it for each write (the stream keeps no buffer).
struct memory_stream_io {
  static ssize_t append(void* cookie, const char* data, std::size_t size) {
    auto* held = static_cast<memory_stream::held*>(cookie);
    try {
      std::lock_guard guard(held->lock);
      held->text.append(data, size);
    } catch (const std::bad_alloc&) {
      return -1;  // the stream's error mark, as for a full disk
    }
    return static_cast<ssize_t>(size);
  }
};

memory_stream::memory_stream() : held_(std::make_unique<held>()) {
  const cookie_io_functions_t functions{nullptr, &memory_stream_io::append, nullptr, nullptr};
  file_ = ::fopencookie(held_.get(), "w", functions);
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
}

memory_stream::~memory_stream() {
  if (file_ != nullptr) std::fclose(file_);
}

void memory_stream::copy_to(std::FILE* out) const {
  std::string copy;
  {
    std::lock_guard guard(held_->lock);
    copy = held_->text;
  }
  if (!copy.empty()) std::fwrite(copy.data(), 1, copy.size(), out);
  std::fflush(out);
}

}  // namespace qel::platform
