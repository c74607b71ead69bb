// Test support: a look inside a wait-object task (its wait handle) and a way to damage its guard.
#pragma once

#include <mutex>

#include "tasklib/waits/wait_object_task.h"

namespace qel::tasklib::testing {

class wait_object_probe {
 public:
  template <typename T>
  static platform::HANDLE registration(detail::task_with_wait_object_base<T>& task) {
    std::lock_guard guard(task.lock_);
    return task.registration_;
  }
  template <typename T>
  static void corrupt_guard(detail::task_with_wait_object_base<T>& task) {
    std::lock_guard guard(task.lock_);
    task.guard_ = 0;
  }
};

}  // namespace qel::tasklib::testing
