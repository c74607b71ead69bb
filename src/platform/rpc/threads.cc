#include "platform/rpc/threads.h"

namespace qel::platform::rpc {

bool start_detached_thread(std::function<void()> body) noexcept {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {  // std::system_error, or no memory for the thread's state
    return false;
  }
}

bool start_thread(std::thread& started, std::function<void()> body) noexcept {
  try {
    started = std::thread(std::move(body));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qel::platform::rpc
