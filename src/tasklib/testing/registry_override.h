// Test hook: while a scoped_registry lives, get_this_task_cancellation answers the given
// registry, so that tests can run the library's waits against a registry of another kind (one
// that another module supplies). Production code never uses it.
#pragma once

#include "qel_test_hooks.h"
#include "tasklib/cancellation/this_task.h"

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {

class scoped_registry {
 public:
  explicit scoped_registry(this_task_cancellation_ifc* registry);
  scoped_registry(const scoped_registry&) = delete;
  scoped_registry& operator=(const scoped_registry&) = delete;
  ~scoped_registry();

 private:
  this_task_cancellation_ifc* previous_;
};

}  // namespace qel::tasklib::testing
#endif  // QEL_TEST_HOOKS
