// Tells, without sleeping, whether a release on another thread has started to wait for a call in
// progress or has already returned: the registration lock reports each wait through its test
// observer, and the releasing thread reports its return.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "root/recursive_shared_mutex.h"

namespace qel::event_routing::testing {

class release_watch {
 public:
  release_watch() {
    current() = this;
    threading::testing::set_wait_slice_ms(20);  // a missed wake-up costs 20 ms, not 5 s
    threading::testing::set_wait_observer(&on_wait);
  }
  ~release_watch() {
    threading::testing::set_wait_observer(nullptr);
    threading::testing::set_wait_slice_ms(5000);
    current() = nullptr;
  }
  release_watch(const release_watch&) = delete;
  release_watch& operator=(const release_watch&) = delete;

  void add(const std::string& event) {
    std::lock_guard guard(lock_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Until a thread waits for readers to go, or `event` has been added; true for the first.
  bool await_waiting_or(const std::string& event) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return waits_ > 0 || has(event); });
    return !has(event);
  }
  std::vector<std::string> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  static release_watch*& current() {
    static release_watch* watch = nullptr;
    return watch;
  }
  static void on_wait(threading::testing::wait_reason reason) {
    release_watch* watch = current();
    if (watch == nullptr || reason != threading::testing::wait_reason::readers_gone) return;
    std::lock_guard guard(watch->lock_);
    ++watch->waits_;
    watch->changed_.notify_all();
  }
  bool has(const std::string& event) const {
    for (const auto& e : events_)
      if (e == event) return true;
    return false;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  int waits_ = 0;
};

}  // namespace qel::event_routing::testing
