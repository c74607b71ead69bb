// Test support: a thread of the platform layer (with a waitable handle) that holds a task until
// told to end, and then ends without signalling anything.
#pragma once

#include <cstdint>

#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "tasklib/handle_holders.h"

namespace qel::tasklib::testing {

class holding_thread {
 public:
  holding_thread() {
    go_ = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
    platform::DWORD id = 0;
    handle_ = wrappers::make_shared_handle(platform::CreateThread(nullptr, 0, &park, go_, 0, &id));
    id_ = id;
  }
  ~holding_thread() {
    end();
    platform::CloseHandle(go_);
  }
  holding_thread(const holding_thread&) = delete;
  holding_thread& operator=(const holding_thread&) = delete;

  void end() {
    platform::SetEvent(go_);
    platform::WaitForSingleObject(handle_->get(), platform::INFINITE);
  }
  std::uint32_t id() const { return id_; }
  const wrappers::basic_shared_handle& handle() const { return handle_; }

 private:
  static platform::DWORD park(platform::LPVOID go) {
    platform::WaitForSingleObject(static_cast<platform::HANDLE>(go), platform::INFINITE);
    return 0;
  }
  platform::HANDLE go_ = nullptr;
  wrappers::basic_shared_handle handle_;
  std::uint32_t id_ = 0;
};

}  // namespace qel::tasklib::testing
