// A task of the library's own kind around any callable, for tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tasklib/tasks/task.h"

namespace qel::tasklib::testing {

template <typename T, typename F>
auto make_task(std::string name, F function) {
  return detail::make_task_object<detail::task_with_proc<T, F>>(std::move(name), std::move(function));
}

}  // namespace qel::tasklib::testing
