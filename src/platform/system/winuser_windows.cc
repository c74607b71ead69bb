// Message-only windows inside the process: a window table, the registered message names and a
// message queue per thread. No procedure runs while a lock of this file is held.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/detail/ascii_case.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"
#include "platform/winuser.h"

namespace qel::platform {
namespace {

constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr UINT kLastRegisteredMessage = 0xFFFF;
constexpr ULONG_PTR kLargestClassAtom = 0xFFFF;
constexpr ULONG_PTR kFirstWindowHandle = 0x20000;  // far above the small values callers use as "no window"
constexpr ULONG_PTR kWindowHandleStep = 4;

// Declared ahead because a sent message points to its sender's queue while a queue holds sent
// messages.
struct thread_queue;

// A send of another thread waiting for the owner; `result` and `done` are guarded by the
// sender's queue lock, whose condition variable the sender waits on.
struct sent_message {
  MSG message;
  // Shared ownership keeps the lock and the condition variable alive until complete() has let go
  // of them, even if the sender's thread ends right after waking.
  std::shared_ptr<thread_queue> sender;
  LRESULT result = 0;
  bool done = false;
};

// The lock guards the other members. The condition variable is notified both for arriving messages
// and for a finished send of the owner, so a waiter must test its own condition again after each
// wake-up.
struct thread_queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<sent_message>> sent;
  // Tells a sender that fetched this queue before it left the table not to wait for an answer that
  // would never come.
  bool ended = false;
};

// The owner is the id of the creating thread, which alone may destroy the window and whose queue
// takes its posted messages.
struct window_record {
  DWORD owner;
  WNDPROC procedure;
};

// One lock guards all the tables. Where a queue's lock is needed too, this one is taken first; the
// opposite order could deadlock.
struct window_state {
  std::mutex lock;
  std::map<HWND, window_record> windows;
  std::map<DWORD, std::shared_ptr<thread_queue>> queues;
  std::map<std::wstring, UINT> message_names;
  ULONG_PTR next_handle = kFirstWindowHandle;
};

window_state& state() {
  // Never destroyed: threads may end (and drop their windows) after the exit handlers ran.
  static auto* const shared = new window_state;
  return *shared;
}

// Takes the sender's queue lock, so callers must hold no queue lock: two threads completing each
// other's sends could otherwise block one another.
void complete(sent_message& send, LRESULT result) {
  std::lock_guard guard(send.sender->lock);
  send.result = result;
  send.done = true;
  send.sender->changed.notify_all();
}

// Ends the thread's queue when the thread ends: its windows go, its waiting senders get 0.
struct queue_owner {
  std::shared_ptr<thread_queue> queue;
  DWORD thread = 0;
  ~queue_owner() {
    if (!queue) return;
    std::deque<std::shared_ptr<sent_message>> waiting;
    {
      window_state& windows = state();
      std::lock_guard guard(windows.lock);
      std::erase_if(windows.windows, [this](const auto& entry) { return entry.second.owner == thread; });
      windows.queues.erase(thread);
      std::lock_guard queue_guard(queue->lock);
      // Marking the end and taking the list in one locked step leaves no gap: an earlier send is
      // in the list and gets its answer, a later one sees the mark.
      queue->ended = true;
      waiting.swap(queue->sent);
    }
    for (const auto& send : waiting) complete(*send, 0);
  }
};

// The calling thread's queue, made on first use. Never called under the table's lock.
const std::shared_ptr<thread_queue>& own_queue() {
  // Being thread-local, its destructor runs at the end of the thread and does the clean-up.
  thread_local queue_owner owner;
  if (!owner.queue) {
    owner.queue = std::make_shared<thread_queue>();
    owner.thread = GetCurrentThreadId();
    window_state& windows = state();
    std::lock_guard guard(windows.lock);
    windows.queues[owner.thread] = owner.queue;
  }
  return owner.queue;
}

// The window's record, when it exists.
bool find_window(HWND window, window_record& record) {
  // Hands out a copy, so that the caller can run the procedure after the lock is released. The
  // window may be gone by then.
  window_state& windows = state();
  std::lock_guard guard(windows.lock);
  auto it = windows.windows.find(window);
  if (it == windows.windows.end()) return false;
  record = it->second;
  return true;
}

LRESULT call_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The look-up happens at delivery, so a procedure replaced after the message was queued is the
  // one that runs, and a message for a destroyed window yields 0.
  window_record record{};
  if (!find_window(window, record) || record.procedure == nullptr) return 0;
  return record.procedure(window, message, wparam, lparam);
}

// Handles the sends waiting for this thread; true when there was one.
bool handle_one_send(thread_queue& queue) {
  std::shared_ptr<sent_message> send;
  {
    std::lock_guard guard(queue.lock);
    if (queue.sent.empty()) return false;
    // Taken off the queue before the procedure runs, because the procedure may itself wait for
    // messages and would then meet the same send again.
    send = std::move(queue.sent.front());
    queue.sent.pop_front();
  }
  const MSG& m = send->message;
  complete(*send, call_procedure(m.hwnd, m.message, m.wParam, m.lParam));
  return true;
}

LRESULT send_across_threads(DWORD owner, const MSG& message) {
  std::shared_ptr<thread_queue> target;
  {
    window_state& windows = state();
    std::lock_guard guard(windows.lock);
    if (auto it = windows.queues.find(owner); it != windows.queues.end()) target = it->second;
  }
  // A window's owner has had a queue since creation, so a missing one means that the thread has
  // ended.
  if (!target) return 0;
  // Gives a thread without windows a queue as well, since the answer is signalled there.
  auto send = std::make_shared<sent_message>(sent_message{message, own_queue()});
  {
    std::lock_guard guard(target->lock);
    if (target->ended) return 0;
    target->sent.push_back(send);
    target->changed.notify_all();
  }
  // Sends addressed to this thread are handled while it waits, so two threads sending to each
  // other do not lock up.
  thread_queue& own = *send->sender;
  std::unique_lock guard(own.lock);
  while (!send->done) {
    if (!own.sent.empty()) {
      // handle_one_send takes this lock itself, and the procedure may send again. The send may be
      // completed while the lock is free, hence the return to the loop's test.
      guard.unlock();
      handle_one_send(own);
      guard.lock();
      continue;
    }
    own.changed.wait(guard);
  }
  return send->result;
}

}  // namespace

UINT RegisterWindowMessageW(LPCWSTR name) {
  if (name == nullptr || *name == L'\0') return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  window_state& windows = state();
  std::lock_guard guard(windows.lock);
  std::wstring key = detail::ascii_lower(name);
  if (auto it = windows.message_names.find(key); it != windows.message_names.end()) return it->second;
  // Names are never removed, so their count gives the next free number: the first name gets
  // 0xC000, the third 0xC002, and 0x4000 names fit. Names that differ only in ASCII case share a
  // number.
  const UINT number = kFirstRegisteredMessage + static_cast<UINT>(windows.message_names.size());
  if (number > kLastRegisteredMessage) return detail::fail_with(ERROR_NOT_ENOUGH_MEMORY), 0;
  windows.message_names.emplace(std::move(key), number);
  return number;
}

HWND CreateWindowExW(DWORD, LPCWSTR class_name, LPCWSTR, DWORD, int, int, int, int, HWND parent, HMENU,
                     HINSTANCE instance, LPVOID) {
  // Only message-only windows can be made, and the class must be given by name, not by atom.
  if (parent != HWND_MESSAGE || reinterpret_cast<ULONG_PTR>(class_name) <= kLargestClassAtom)
    return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  WNDCLASSEXW record{};
  record.cbSize = sizeof(record);
  if (!GetClassInfoExW(instance, class_name, &record)) return detail::fail_with(ERROR_CANNOT_FIND_WND_CLASS), nullptr;
  // Posting and sending need the owner's queue in the table. It is made here because own_queue()
  // takes the table's lock, which is held below.
  own_queue();
  window_state& windows = state();
  std::lock_guard guard(windows.lock);
  auto* window = reinterpret_cast<HWND>(windows.next_handle);
  // Handles are not reused, so a stale one fails its look-up instead of reaching a newer window:
  // 0x20000 is followed by 0x20004.
  windows.next_handle += kWindowHandleStep;
  windows.windows.emplace(window, window_record{GetCurrentThreadId(), record.lpfnWndProc});
  return window;
}

BOOL DestroyWindow(HWND window) {
  window_record record{};
  if (!find_window(window, record)) return detail::fail_with(ERROR_INVALID_WINDOW_HANDLE);
  if (record.owner != GetCurrentThreadId()) return detail::fail_with(ERROR_ACCESS_DENIED);
  // The window must still be in the table here, or call_procedure would find nothing to run.
  call_procedure(window, WM_DESTROY, 0, 0);
  std::deque<std::shared_ptr<sent_message>> orphaned;
  {
    thread_queue& queue = *own_queue();
    window_state& windows = state();
    std::lock_guard guard(windows.lock);
    // PostMessageW queues under the table's lock, so it cannot slip a message in between this
    // removal and the purge below. A send that passed its look-up earlier may still arrive; it
    // finds no window and gets 0.
    windows.windows.erase(window);
    std::lock_guard queue_guard(queue.lock);
    std::erase_if(queue.posted, [window](const MSG& m) { return m.hwnd == window; });
    std::erase_if(queue.sent, [&](const std::shared_ptr<sent_message>& send) {
      if (send->message.hwnd != window) return false;
      // The sender is still waiting and must be answered, but only after both locks are released.
      orphaned.push_back(send);
      return true;
    });
  }
  for (const auto& send : orphaned) complete(*send, 0);
  return TRUE;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  if (index != GWLP_WNDPROC) return detail::fail_with(ERROR_INVALID_INDEX), 0;
  window_state& windows = state();
  std::lock_guard guard(windows.lock);
  auto it = windows.windows.find(window);
  if (it == windows.windows.end()) return detail::fail_with(ERROR_INVALID_WINDOW_HANDLE), 0;
  const WNDPROC previous = std::exchange(it->second.procedure, reinterpret_cast<WNDPROC>(value));
  // The previous procedure may be null and give 0 as well; the cleared last error tells that apart
  // from a failure.
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<LONG_PTR>(previous);
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  if (index != GWLP_WNDPROC) return detail::fail_with(ERROR_INVALID_INDEX), 0;
  window_record record{};
  if (!find_window(window, record)) return detail::fail_with(ERROR_INVALID_WINDOW_HANDLE), 0;
  return reinterpret_cast<LONG_PTR>(record.procedure);
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Does not look up the window's current procedure, so a replacement can pass messages on to the
  // one SetWindowLongPtrW returned without calling itself.
  return procedure != nullptr ? procedure(window, message, wparam, lparam) : 0;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  window_state& windows = state();
  std::lock_guard guard(windows.lock);
  auto it = windows.windows.find(window);
  if (it == windows.windows.end()) return detail::fail_with(ERROR_INVALID_WINDOW_HANDLE);
  auto queue = windows.queues.find(it->second.owner);
  if (queue == windows.queues.end()) return detail::fail_with(ERROR_INVALID_WINDOW_HANDLE);
  std::lock_guard queue_guard(queue->second->lock);
  queue->second->posted.push_back(MSG{window, message, wparam, lparam, 0, POINT{}});
  queue->second->changed.notify_all();
  return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  window_record record{};
  if (!find_window(window, record)) return detail::fail_with(ERROR_INVALID_WINDOW_HANDLE), 0;
  // Called directly, ahead of any posted message; a thread that queued a send to itself and slept
  // would wait for ever.
  if (record.owner == GetCurrentThreadId()) return call_procedure(window, message, wparam, lparam);
  return send_across_threads(record.owner, MSG{window, message, wparam, lparam, 0, POINT{}});
}

BOOL GetMessageW(MSG* msg, HWND window, UINT min, UINT max) {
  // Filters are refused. The result is -1 because 0 already means WM_QUIT, so a caller's loop
  // should test for a value above 0.
  if (msg == nullptr || window != nullptr || min != 0 || max != 0)
    return detail::fail_with(ERROR_INVALID_PARAMETER), -1;
  thread_queue& queue = *own_queue();
  std::unique_lock guard(queue.lock);
  for (;;) {
    // Waiting sends go before posted messages and do not end the call; only a posted message does.
    if (!queue.sent.empty()) {
      guard.unlock();
      handle_one_send(queue);
      guard.lock();
      continue;
    }
    if (!queue.posted.empty()) break;
    queue.changed.wait(guard);
  }
  *msg = queue.posted.front();
  queue.posted.pop_front();
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  // A message without a window has no procedure to go to and is dropped.
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  return call_procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL SendMessageCallbackW(HWND window, UINT, WPARAM, LPARAM, SENDASYNCPROC, ULONG_PTR) {
  window_record record{};
  // The call fails in either case; the look-up only chooses the error.
  return detail::fail_with(find_window(window, record) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace qel::platform
