// Test-only: a stack overflow on the calling thread, for the cases that show where its fault goes.
#pragma once

namespace qel::platform::testing {

namespace detail {
inline volatile bool stop_recursion = false;

// Each level keeps a frame of its own and uses the result, so the recursion is neither a loop
// nor a tail call: it runs until the stack is gone.
[[gnu::noinline]] inline int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (stop_recursion) return frame[0];
  return recurse(depth + 1) + frame[0];
}
}  // namespace detail

// Does not return: the thread's stack runs out.
inline void overflow_the_stack() { detail::recurse(0); }

}  // namespace qel::platform::testing
