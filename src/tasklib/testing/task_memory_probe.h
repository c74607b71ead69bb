// Test hooks of the task memory: what the calling thread's cache holds of a block size (its own
// and the blocks given back to it), the bound of each of its two lists, and the size of the
// batches in which other threads give blocks back; a hook that runs once, on the thread giving
// blocks back, between its look at their owner's list and its swap.
#pragma once

#include <cstddef>
#include <functional>

#include "qel_test_hooks.h"

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {

std::size_t task_blocks_kept(std::size_t size);
std::size_t task_block_limit(std::size_t size);
std::size_t task_block_batch();
void run_once_before_a_give_back_swaps(std::function<void()> hook);

}  // namespace qel::tasklib::testing
#endif  // QEL_TEST_HOOKS
