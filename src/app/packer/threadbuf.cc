/*
 * Bytes are copied twice under one mutex: transfer appends the put area to the hand-over buffer,
 * and underflow takes that buffer whole into the get area. Each area belongs to one side, so
 * stream calls that stay inside it take no lock. One condition variable serves both sides, since
 * the buffer cannot be full for the writer and empty for the reader at once.
 */
#include "app/packer/threadbuf.h"

#include <algorithm>
#include <cstring>

namespace qel::bugreport {

threadbuf::threadbuf()
    : putBuffer(new char[buffer_size]), getBuffer(new char[buffer_size]), midBuffer(new char[buffer_size]) {
  setp(putBuffer.get(), putBuffer.get() + buffer_size);
  setg(getBuffer.get(), getBuffer.get(), getBuffer.get());
}

threadbuf::~threadbuf() = default;

bool threadbuf::transfer(std::unique_lock<std::mutex>& lock) {
  while (hand_over_full()) {
    if (readerClosed) return false;
    cv.wait(lock);
  }
  const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
  // This may take only part: with midEnd at 65000 and 65536 bytes pending, 536 go over and 65000
  // stay.
  const std::size_t n = std::min(buffer_size - midEnd, pending);
  std::memcpy(midBuffer.get() + midEnd, pbase(), n);
  midEnd += n;
  // What did not fit moves to the front; the put area again spans the whole buffer.
  std::memmove(putBuffer.get(), pbase() + n, pending - n);
  setp(putBuffer.get(), putBuffer.get() + buffer_size);
  pbump(static_cast<int>(pending - n));
  cv.notify_one();
  return true;
}

threadbuf::int_type threadbuf::overflow(int_type c) {
  std::unique_lock<std::mutex> lock(mtx);
  // With the put area full, a successful transfer moves at least one byte, which leaves room for
  // c.
  if (writerClosed || traits_type::eq_int_type(c, traits_type::eof()) || !transfer(lock)) {
    return traits_type::eof();
  }
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return 0;
}

int threadbuf::sync() {
  std::unique_lock<std::mutex> lock(mtx);
  return transfer(lock) ? 0 : -1;
}

void threadbuf::close_write() {
  {
    std::unique_lock<std::mutex> lock(mtx);
    if (writerClosed) return;
    // One transfer can leave a remainder, hence the loop; what remains once it fails is dropped.
    while (pptr() != pbase()) {
      if (!transfer(lock)) break;
    }
    writerClosed = true;
    // No put area any more: a later write reaches overflow and fails instead of vanishing.
    setp(nullptr, nullptr);
  }
  cv.notify_all();
}

threadbuf::int_type threadbuf::underflow() {
  std::unique_lock<std::mutex> lock(mtx);
  if (readerClosed) return traits_type::eof();
  cv.wait(lock, [this] { return midEnd != 0 || writerClosed; });
  if (midEnd != 0) {
    std::memcpy(getBuffer.get(), midBuffer.get(), midEnd);
    setg(getBuffer.get(), getBuffer.get(), getBuffer.get() + midEnd);
    midEnd = 0;
    cv.notify_one();
  }
  if (gptr() == egptr() || readerClosed) return traits_type::eof();
  return traits_type::to_int_type(*gptr());
}

void threadbuf::close_read() {
  {
    std::lock_guard<std::mutex> lock(mtx);
    if (readerClosed) return;
    readerClosed = true;
  }
  cv.notify_all();
}

}  // namespace qel::bugreport
