// The order in which things happened, across threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace qel::test {

class order_log {
 public:
  void add(const std::string& what) {
    std::lock_guard guard(lock_);
    entries_.push_back(what);
    changed_.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard guard(lock_);
    return entries_;
  }
  // Until one of the entries has been added.
  void await_any(std::initializer_list<std::string> wanted) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] {
      return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& entry) {
        return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
      });
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

}  // namespace qel::test
