// A list that handlers on any thread append to and a test reads whole.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace qel::event_routing::rpc::testing {

template <typename T>
class locked_list {
 public:
  void add(T item) {
    std::lock_guard guard(lock_);
    items_.push_back(std::move(item));
  }
  std::vector<T> items() {
    std::lock_guard guard(lock_);
    return items_;
  }

 private:
  std::mutex lock_;
  std::vector<T> items_;
};

}  // namespace qel::event_routing::rpc::testing
