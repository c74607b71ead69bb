// An in-memory pipe between one writer thread and one reader thread, as a standard stream
// buffer: the writer puts bytes through an std::ostream over it, the reader gets them through an
// std::istream. At most three 64 KiB buffers of data are in memory: the writer's put area, the
// reader's get area and a hand-over buffer between them; the writer blocks while the hand-over
// buffer is full and the reader while it is empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <streambuf>

namespace qel::bugreport {

class threadbuf : public std::streambuf {
 public:
  static constexpr std::size_t buffer_size = 65536;

  threadbuf();
  // Both threads must have finished with the pipe.
  ~threadbuf() override;
  threadbuf(const threadbuf&) = delete;
  threadbuf& operator=(const threadbuf&) = delete;

  // Writer side, idempotent: hands over what is still in the put area (unless the reader has
  // closed) and tells the reader that no more data will come.
  void close_write();
  // Reader side, idempotent: nobody will read any more; a writer blocked on a full hand-over
  // buffer wakes and fails, and so does every later write.
  void close_read();

 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  int_type underflow() override;

 private:
  // Moves the put area into the hand-over buffer, waiting while that is full. Fails (false) when
  // the reader has closed while it was full. Called with `mtx` held through `lock`.
  bool transfer(std::unique_lock<std::mutex>& lock);
  bool hand_over_full() const { return midEnd == buffer_size; }

  std::mutex mtx;
  std::condition_variable cv;
  std::unique_ptr<char[]> putBuffer;
  std::unique_ptr<char[]> getBuffer;
  std::unique_ptr<char[]> midBuffer;  // guarded by mtx, as are the three below
  std::size_t midEnd = 0;
  bool writerClosed = false;
  bool readerClosed = false;
};

}  // namespace qel::bugreport
