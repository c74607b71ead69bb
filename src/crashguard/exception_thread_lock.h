// A recursive lock owned by the thread an exception belongs to. The exception bridge runs the
// handlers of a fault on its worker while the faulting thread waits: the worker then counts as
// the faulting thread, so a fault raised while that thread holds the lock (inside a dump
// callback, say) re-enters the lock as it would on the thread itself, and finds the busy mark
// instead of waiting for a thread that waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/exception_bridge.h"

namespace qel::crashguard::detail {

class ExceptionThreadLock {
 public:
  void lock() {
    const platform::DWORD self = platform::exception_thread_id();
    std::unique_lock guard(mutex_);
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return;
    }
    released_.wait(guard, [&] { return depth_ == 0; });
    owner_ = self;
    depth_ = 1;
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    if (--depth_ == 0) released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  platform::DWORD owner_ = 0;
  std::uint32_t depth_ = 0;
};

}  // namespace qel::crashguard::detail
