// A one-shot signal between test threads: whoever passes blocks until it is opened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel::test {

class gate {
 public:
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return open_; });
  }
  // False when the gate is still shut after `limit`: a test whose order broke fails there
  // instead of hanging.
  bool pass_within(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace qel::test
