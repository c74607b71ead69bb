// Starting a thread of the project (no Windows counterpart). On Windows a thread whose stack
// runs out still takes the exception on what is left of it. On Linux the signal of a stack
// overflow needs a second stack to be handled on, and each thread must set one up for itself:
// without it the exception bridge (exception_bridge.h) never sees the fault, and no dump is
// written. Every thread the project starts, the layer's CreateThread among them, therefore
// begins here.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

namespace qel::platform {

// The calling thread's alternate signal stack while the object lives: 64 KiB with a guard page
// below, made whether or not the bridge has started yet (a thread begun before the crash guard
// installs is covered as well), released when the object goes. A thread that already has one
// (a sanitizer gives its threads their own) keeps it, and nothing is released.
class thread_signal_stack {
 public:
  thread_signal_stack();
  ~thread_signal_stack();
  thread_signal_stack(const thread_signal_stack&) = delete;
  thread_signal_stack& operator=(const thread_signal_stack&) = delete;

 private:
  void* mapping_ = nullptr;  // null when the thread kept the stack it had
};

inline constexpr std::size_t THREAD_SIGNAL_STACK_SIZE = 64 * 1024;

// For a thread the project did not start (the main thread, when it starts the exception
// bridge): the same stack, kept for the rest of the process, so that its faults during the
// exit are caught too. A thread that has one keeps it.
void keep_a_signal_stack();

// `body` as the body of a new thread: it runs with the thread's signal stack in place. For
// threads that something other than start_thread begins (std::async).
template <typename F>
auto with_signal_stack(F&& body) {
  return [body = std::forward<F>(body)](auto&&... arguments) mutable {
    const thread_signal_stack stack;
    return std::invoke(body, std::forward<decltype(arguments)>(arguments)...);
  };
}

// std::thread(body, arguments...) whose body runs with the thread's signal stack in place.
template <typename F, typename... Args>
std::thread start_thread(F&& body, Args&&... arguments) {
  return std::thread(with_signal_stack(std::forward<F>(body)), std::forward<Args>(arguments)...);
}

}  // namespace qel::platform
