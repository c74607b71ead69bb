// A one-shot signal between test threads: whoever passes blocks until it is opened.
#pragma once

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

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace qel::test
