// Private to the platform layer: the objects behind thread handles and what the layer keeps per
// thread beyond what Linux keeps (the logical priorities and the full description).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/detail/handles.h"
#include "platform/processthreadsapi.h"
#include "platform/sync/waitable.h"
#include "platform/windef.h"

namespace qel::platform::detail {

// The layer's per-thread record. `alive` turns false once the thread has ended, so nothing is
// applied to its tid (which Linux may hand to a new thread) any more.
struct thread_state {
  explicit thread_state(DWORD id) : tid(id) {}
  const DWORD tid;
  std::mutex lock;  // guards the fields below
  bool alive = true;
  int priority = 0;  // the logical value GetThreadPriority answers
  // The nice value last set with success; another setting of the same value is skipped.
  std::optional<int> applied_nice;
  bool background = false;
  ULONG io_priority = 2;    // normal
  ULONG page_priority = 5;  // normal
  std::wstring description;
  bool renamed = false;       // the kernel name was changed by a description
  std::string original_name;  // the kernel name before the first description
  // The kernel name a description last wrote; a description that comes to the same 15 bytes
  // writes nothing (a worker's description changes around every task, its kernel name seldom).
  // Unknown once the name was written another way.
  std::optional<std::string> kernel_name;
  // How many times the description and the priority (base priority or background mode) were
  // set; written under the lock, read by the thread itself without it.
  thread_setting_counts changes;
};

// The calling thread's record, made on first use and retired when the thread ends.
std::shared_ptr<thread_state> current_thread_state();
// The same record without a counted reference (it lives as long as the calling thread).
thread_state& current_thread_record();
// The record of a thread of this process, or null when it has none (all values default).
std::shared_ptr<thread_state> find_thread_state(DWORD tid);
// Marks the record ended and forgets it; harmless when repeated.
void retire_thread_state(const std::shared_ptr<thread_state>& state);

// A thread started by CreateThread: waitable, signalled when its routine returns.
class thread_object : public waitable {
 public:
  wait_state state() const override { return ended_ ? wait_state::signalled : wait_state::not_signalled; }
  // Under wait_lock().
  void end(DWORD exit_code) {
    exit_code_ = exit_code;
    ended_ = true;
  }
  DWORD exit_code() const;

  // Set once before the handle is handed out.
  DWORD tid = 0;
  std::shared_ptr<thread_state> settings;

  // The suspend count: the routine starts once it is 0.
  void suspend() {
    std::lock_guard guard(start_lock_);
    ++suspend_count_;
  }
  // The count before the call.
  DWORD resume();
  void wait_until_resumed();

 private:
  bool ended_ = false;
  DWORD exit_code_ = 0;
  std::mutex start_lock_;
  std::condition_variable resumed_;
  DWORD suspend_count_ = 0;
};

// A handle of OpenThread: query rights only.
struct opened_thread : kernel_object {
  explicit opened_thread(DWORD id) : tid(id) {}
  DWORD tid;
};

// The kernel's form of a thread name: at most 15 bytes, cut before a UTF-8 sequence that would
// not fit whole.
std::string kernel_thread_name(const char* name);
// Writes the kernel's name of a thread of this process (its kernel form).
void name_thread(DWORD thread_id, const char* name);

}  // namespace qel::platform::detail
