// A message-only window owned and pumped by a thread of its own, for the window handling tests.
// The window's class procedure records the registered handling message when it reaches it (the
// "previous procedure" of a subclassing) and answers it with kPreviousAnswer; the message
// kRunOnThread runs the std::function<void()> its second parameter points at.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "event_routing/window/window_handling.h"
#include "platform/processthreadsapi.h"
#include "platform/winuser.h"

namespace qel::event_routing::testing {

inline constexpr platform::UINT kRunOnThread = platform::WM_USER + 7;
inline constexpr platform::LRESULT kPreviousAnswer = 55;

// What the class procedure saw of messages other than kRunOnThread: (message, first parameter).
struct previous_procedure_record {
  std::mutex lock;
  std::vector<std::pair<platform::UINT, platform::WPARAM>> seen;

  static previous_procedure_record& instance() {
    static previous_procedure_record record;
    return record;
  }
  std::vector<std::pair<platform::UINT, platform::WPARAM>> take() {
    std::lock_guard guard(lock);
    return std::exchange(seen, {});
  }
};

class function_item final : public mi::Exportable<IInWndProcWorkItem> {
 public:
  explicit function_item(std::function<void()> work) : work_(std::move(work)) {}
  void Run() override { work_(); }

 private:
  std::function<void()> work_;
};

inline std::shared_ptr<IInWndProcWorkItem> make_item(std::function<void()> work) {
  return std::make_shared<function_item>(std::move(work));
}

inline platform::LRESULT pump_class_procedure(platform::HWND, platform::UINT message, platform::WPARAM wparam,
                                              platform::LPARAM lparam) {
  if (message == kRunOnThread) {
    (*reinterpret_cast<std::function<void()>*>(lparam))();
    return 0;
  }
  auto& record = previous_procedure_record::instance();
  std::lock_guard guard(record.lock);
  record.seen.emplace_back(message, wparam);
  return kPreviousAnswer;
}

inline platform::HWND create_test_window() {
  static const bool registered = [] {
    platform::WNDCLASSEXW record{};
    record.cbSize = sizeof(record);
    record.lpfnWndProc = &pump_class_procedure;
    record.lpszClassName = L"Event-Routing-Test-Window";
    return platform::RegisterClassExW(&record) != 0;
  }();
  if (!registered) return nullptr;
  return platform::CreateWindowExW(0, L"Event-Routing-Test-Window", L"", 0, 0, 0, 0, 0, platform::HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
}

// The thread owns a second window that is never subclassed: it carries the work the test runs
// there and the final WM_QUIT, so the window under test may be destroyed at any time.
class pumped_test_window {
 public:
  pumped_test_window() {
    std::promise<void> made;
    auto made_future = made.get_future();
    thread_ = std::thread([this, &made] {
      window_ = create_test_window();
      control_ = create_test_window();
      thread_id_ = platform::GetCurrentThreadId();
      made.set_value();
      platform::MSG msg{};
      while (platform::GetMessageW(&msg, nullptr, 0, 0) > 0) platform::DispatchMessageW(&msg);
      platform::DestroyWindow(window_);
      platform::DestroyWindow(control_);
    });
    made_future.get();
  }
  ~pumped_test_window() {
    platform::PostMessageW(control_, platform::WM_QUIT, 0, 0);
    thread_.join();
  }
  pumped_test_window(const pumped_test_window&) = delete;
  pumped_test_window& operator=(const pumped_test_window&) = delete;

  // Runs `work` on the window's thread and returns when it is done.
  void run_on_thread(std::function<void()> work) {
    platform::SendMessageW(control_, kRunOnThread, 0, reinterpret_cast<platform::LPARAM>(&work));
  }

  platform::HWND window() const { return window_; }
  platform::DWORD thread_id() const { return thread_id_; }

 private:
  std::thread thread_;
  platform::HWND window_ = nullptr;
  platform::HWND control_ = nullptr;
  platform::DWORD thread_id_ = 0;
};

}  // namespace qel::event_routing::testing
