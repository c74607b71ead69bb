// A manual-reset event inside the process: once set it stays set and releases every waiter.
// Used for the creation monitors of singletons and the termination event of the at-exit list.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qel::lifetime::impl {

class manual_reset_event {
 public:
  explicit manual_reset_event(bool signalled = false) : signalled_(signalled) {}

  void set() {
    {
      std::lock_guard guard(lock_);
      signalled_ = true;
    }
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return signalled_; });
  }

  bool is_set() {
    std::lock_guard guard(lock_);
    return signalled_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_;
};

}  // namespace qel::lifetime::impl
