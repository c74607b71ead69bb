// Test hook: tells a test that a wait on a task's ended state is about to block, with the handles
// it collected (the ended event, its change event and the holding thread's handle when one is
// held), so that a test can change the holder at a moment when the waiter is known to wait on
// the old one. Production code never sets it.
#pragma once

#include <cstdint>

#include "qel_test_hooks.h"
#include "tasklib/tasks/ended_state.h"

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {

// Called on the waiting thread before each blocking wait; `handles` is 3 when the holding
// thread's handle is among them. Null removes it.
using ended_state_wait_hook = void (*)(const detail::task_ended_state& state, std::uint32_t handles);
void set_ended_state_wait_hook(ended_state_wait_hook hook);

}  // namespace qel::tasklib::testing
#endif  // QEL_TEST_HOOKS
