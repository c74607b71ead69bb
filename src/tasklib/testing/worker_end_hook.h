// Test hook: tells a test where a worker of a task processor is in ending the task it ran (before
// it drops the task, and once it has told the end), so that a test can look at the task at either
// moment. Production code never sets it.
#pragma once

#include <cstdint>

#include "qel_test_hooks.h"

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {

enum class worker_end_step {
  before_drop,  // the run is over; the worker still holds the task
  told,         // the worker dropped the task, then marked its end or signalled its ended state
};
// Called on the worker's thread; null removes it.
using worker_end_hook = void (*)(worker_end_step step);
void set_worker_end_hook(worker_end_hook hook);

}  // namespace qel::tasklib::testing
#endif  // QEL_TEST_HOOKS
