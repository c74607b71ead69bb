/*
 * Turns an exception thrown while starting a thread into a false result, for a detached or a
 * joinable thread.
 */
#include "platform/rpc/threads.h"

#include "platform/thread_start.h"

namespace qel::platform::rpc {

bool start_detached_thread(std::function<void()> body) noexcept {
  try {
    platform::start_thread(std::move(body)).detach();
    return true;
  } catch (...) {  // std::system_error, or no memory for the thread's state
    return false;
  }
}

bool start_thread(std::thread& started, std::function<void()> body) noexcept {
  try {
    // `started` must not be joinable here: assigning over a running thread calls std::terminate,
    // which the catch cannot stop.
    started = platform::start_thread(std::move(body));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qel::platform::rpc
