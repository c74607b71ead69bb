// Thread priorities, I/O and page priorities and descriptions (declared in processthreadsapi.h
// and winternl.h), and the layer's per-thread record behind them.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/heapapi.h"
#include "platform/process/threads.h"
#include "platform/processthreadsapi.h"
#include "platform/unicode.h"
#include "platform/winternl.h"

namespace qel::platform {
namespace detail {
namespace {

// Guards the map of registry(). Both are made on first use, so they do not depend on the order in
// which static objects are initialised.
std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

std::map<DWORD, std::shared_ptr<thread_state>>& registry() {
  static auto* states = new std::map<DWORD, std::shared_ptr<thread_state>>();  // outlives every thread
  return *states;
}

// The calling thread's record while its holder has it: read by every look at the thread's
// counts, without the holder's guard.
constinit thread_local thread_state* t_record = nullptr;

// Retires the calling thread's record when the thread ends.
struct current_holder {
  std::shared_ptr<thread_state> state;
  // The raw pointers are cleared first, because the record may be freed together with the holder
  // and nothing on this thread may reach it through them afterwards.
  ~current_holder() {
    t_record = nullptr;
    t_setting_counts = nullptr;
    if (state) retire_thread_state(state);
  }
};

// The calling thread's holder, its record made on first use.
current_holder& current_holder_made() {
  // Its destructor runs at thread exit, which also retires the records of threads that
  // CreateThread did not start.
  thread_local current_holder holder;
  if (holder.state) return holder;
  const DWORD tid = GetCurrentThreadId();
  auto state = std::make_shared<thread_state>(tid);
  {
    std::lock_guard guard(registry_lock());
    registry()[tid] = state;  // an entry of an ended thread with the same tid is stale
  }
  // The holder's share keeps the record in place, so the two raw pointers set below stay valid
  // until the holder is destroyed.
  holder.state = std::move(state);
  t_record = holder.state.get();
  t_setting_counts = &holder.state->changes;
  return holder;
}

}  // namespace

// Gives out a share, for callers such as CreateThread whose handle object keeps the record beyond
// the end of the thread.
std::shared_ptr<thread_state> current_thread_state() { return current_holder_made().state; }

constinit thread_local const thread_setting_counts* t_setting_counts = nullptr;

const thread_setting_counts& setting_counts_made() { return current_thread_record().changes; }

// The usual path is one read of a plain thread-local pointer; the holder is touched only while no
// record is set.
thread_state& current_thread_record() {
  if (thread_state* const record = t_record) return *record;
  return *current_holder_made().state;
}

// Null means that the thread has no record or that it was retired. The share is copied under the
// lock, so the record survives even if its thread ends right after.
std::shared_ptr<thread_state> find_thread_state(DWORD tid) {
  std::lock_guard guard(registry_lock());
  const auto found = registry().find(tid);
  return found == registry().end() ? nullptr : found->second;
}

// Runs twice for a thread of CreateThread, once after its routine and once from the holder. The
// second run changes nothing: the flag is down already and the entry is no longer this record.
void retire_thread_state(const std::shared_ptr<thread_state>& state) {
  {
    // Taking the record's lock waits for a setting that is being applied. Later ones see the flag
    // down and make no system call, so they cannot hit a new thread that was given the same tid.
    std::lock_guard guard(state->lock);
    state->alive = false;
  }
  std::lock_guard guard(registry_lock());
  const auto found = registry().find(state->tid);
  // Compared by record and not just by tid, since a newer thread with the same tid may have
  // replaced the entry.
  if (found != registry().end() && found->second == state) registry().erase(found);
}

}  // namespace detail

namespace {

// An I/O priority is the class above bit 13 with a level in the low bits: best effort at level 4
// is (2 << 13) | 4 = 16388, idle is 3 << 13 = 24576.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioWhoProcess = 1;  // a tid names one thread

enum class access { read, write };

// Check the error first. Without an error the state can be null only for a read through a handle
// of OpenThread; a successful write target has a record.
struct thread_target {
  std::shared_ptr<detail::thread_state> state;  // null: a thread without a record
  DWORD error = ERROR_SUCCESS;
};

// The record behind a handle; a write through a handle of OpenThread is 5.
thread_target target_of(HANDLE thread, access wanted) {
  // Answered before the handle lookup, and makes the calling thread's record if it has none yet.
  if (thread == GetCurrentThread()) return {detail::current_thread_state()};
  const auto object = detail::lookup_handle(thread);
  if (const auto created = std::dynamic_pointer_cast<detail::thread_object>(object)) return {created->settings};
  if (const auto opened = std::dynamic_pointer_cast<detail::opened_thread>(object)) {
    if (wanted == access::write) return {nullptr, ERROR_ACCESS_DENIED};
    return {detail::find_thread_state(opened->tid)};
  }
  return {nullptr, ERROR_INVALID_HANDLE};
}

// The accepted values are not one range: 2 is valid and 15 is valid, but 3 is not. The two
// background modes are sorted out by SetThreadPriority before this is asked.
bool valid_priority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

// A lower nice value means more processor time, so the signs are turned round.
// THREAD_PRIORITY_NORMAL takes the default, 0.
int nice_of(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
      return 19;
    case THREAD_PRIORITY_LOWEST:
      return 10;
    case THREAD_PRIORITY_BELOW_NORMAL:
      return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return -5;
    case THREAD_PRIORITY_HIGHEST:
      return -10;
    case THREAD_PRIORITY_TIME_CRITICAL:
      return -20;
    default:
      return 0;
  }
}

// Within best effort, level 0 is served first and 7 last, so 1 maps to level 7, 2 to level 4 and 3
// to level 0. Value 0 leaves that class for idle.
int ioprio_of(ULONG io_priority) {
  switch (io_priority) {
    case 0:
      return kIoprioClassIdle << kIoprioClassShift;
    case 1:
      return (kIoprioClassBestEffort << kIoprioClassShift) | 7;
    case 3:
      return kIoprioClassBestEffort << kIoprioClassShift;
    default:
      return (kIoprioClassBestEffort << kIoprioClassShift) | 4;
  }
}

// Best effort, under the record's lock and only while the thread lives: Linux refuses a raise
// to an unprivileged caller, and the logical value stands regardless.
void apply_priority(detail::thread_state& s) {
  // In background mode the new value is only recorded; apply_background brings it to the kernel
  // when the mode ends.
  if (!s.alive || s.background) return;
  const int nice = nice_of(s.priority);
  if (s.applied_nice == nice) return;  // a worker sets its priority after every task
  // On Linux this call takes a tid and changes that one thread. After a refusal applied_nice is
  // emptied, so the next call tries again even with the same value.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(s.tid), nice) == 0)
    s.applied_nice = nice;
  else
    s.applied_nice.reset();
}

void apply_io_priority(const detail::thread_state& s) {
  if (!s.alive) return;
  // Background mode overrides the thread's own I/O priority without erasing it, so leaving the
  // mode can restore it from io_priority.
  const int value = s.background ? kIoprioClassIdle << kIoprioClassShift : ioprio_of(s.io_priority);
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(s.tid), value);
}

void apply_background(detail::thread_state& s) {
  if (!s.alive) return;
  // Both policies used here demand a static priority of 0.
  sched_param parameters{};
  ::sched_setscheduler(static_cast<pid_t>(s.tid), s.background ? SCHED_IDLE : SCHED_OTHER, &parameters);
  s.applied_nice.reset();  // set again after the change of policy
  apply_priority(s);
  apply_io_priority(s);
}

// The mode can be changed only by the thread itself, and begin and end must alternate: a second
// begin or an end without a begin fails and leaves the record as it was.
BOOL set_background(const std::shared_ptr<detail::thread_state>& state, bool begin) {
  if (state->tid != GetCurrentThreadId()) return detail::fail_with(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(state->lock);
  if (begin && state->background) return detail::fail_with(ERROR_THREAD_MODE_ALREADY_BACKGROUND);
  if (!begin && !state->background) return detail::fail_with(ERROR_THREAD_MODE_NOT_BACKGROUND);
  state->background = begin;
  // The mode counts as a change of priority although the value GetThreadPriority reports stays the
  // same.
  state->changes.priority.fetch_add(1, std::memory_order_release);
  apply_background(*state);
  return TRUE;
}

}  // namespace

BOOL SetThreadPriority(HANDLE thread, int priority) {
  const bool mode = priority == THREAD_MODE_BACKGROUND_BEGIN || priority == THREAD_MODE_BACKGROUND_END;
  // The value is checked before the handle, so a bad value is reported even when the handle is bad
  // too.
  if (!mode && !valid_priority(priority)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const thread_target target = target_of(thread, access::write);
  if (target.error != ERROR_SUCCESS) return detail::fail_with(target.error);
  if (mode) return set_background(target.state, priority == THREAD_MODE_BACKGROUND_BEGIN);
  std::lock_guard guard(target.state->lock);
  // Stored whether or not the kernel accepts it, and also after the thread has ended.
  target.state->priority = priority;
  target.state->changes.priority.fetch_add(1, std::memory_order_release);
  apply_priority(*target.state);
  return TRUE;
}

// Reports the value last set, never the nice value, so a raise that Linux refused still reads back
// as requested.
int GetThreadPriority(HANDLE thread) {
  const thread_target target = target_of(thread, access::read);
  if (target.error != ERROR_SUCCESS) return detail::fail_with(target.error), THREAD_PRIORITY_ERROR_RETURN;
  if (!target.state) return THREAD_PRIORITY_NORMAL;
  std::lock_guard guard(target.state->lock);
  return target.state->priority;
}

// Reports through its status and checks in a fixed order: class, length, pointer, range, handle.
// Nothing is stored until all of them pass.
NTSTATUS NtSetInformationThread(HANDLE thread, THREADINFOCLASS type, PVOID information, ULONG length) {
  if (type != ThreadBasePriority && type != ThreadIoPriority && type != ThreadPagePriority)
    return STATUS_INVALID_INFO_CLASS;
  if (length != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
  if (information == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG value = 0;
  // Copied bytewise because the caller's pointer promises no alignment.
  std::memcpy(&value, information, sizeof value);
  const auto base = static_cast<LONG>(value);
  // The base priority is compared as a signed number: 0xFFFFFFFF is -1 and passes, while -15 is
  // below THREAD_PRIORITY_LOWEST and fails. The other two are unsigned, 0 to 3 for I/O and 0 to 7
  // for pages.
  if (type == ThreadBasePriority ? base < THREAD_PRIORITY_LOWEST || base > THREAD_PRIORITY_HIGHEST
                                 : value > (type == ThreadIoPriority ? 3u : 7u))
    return STATUS_INVALID_PARAMETER;
  const thread_target target = target_of(thread, access::write);
  if (target.error == ERROR_ACCESS_DENIED) return STATUS_ACCESS_DENIED;
  if (target.error != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
  std::lock_guard guard(target.state->lock);
  if (type == ThreadBasePriority) {
    target.state->priority = base;
    target.state->changes.priority.fetch_add(1, std::memory_order_release);
    apply_priority(*target.state);
    return STATUS_SUCCESS;
  }
  if (type == ThreadPagePriority) {
    // Kept in the record only; no system call follows.
    target.state->page_priority = value;
    return STATUS_SUCCESS;
  }
  target.state->io_priority = value;
  apply_io_priority(*target.state);
  return STATUS_SUCCESS;
}

HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description) {
  if (description == nullptr) return E_INVALIDARG;
  const thread_target target = target_of(thread, access::write);
  if (target.error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(target.error);
  detail::thread_state& s = *target.state;
  std::lock_guard guard(s.lock);
  // The full text is kept here, as the kernel holds only a shortened form. It is stored and
  // counted even when the thread has ended.
  s.description = description;
  s.changes.description.fetch_add(1, std::memory_order_release);
  if (!s.alive) return S_OK;
  // The name from before the first description is saved once, so that an empty description can
  // give it back.
  if (!s.renamed) {
    s.original_name = thread_name_of(s.tid);
    s.renamed = true;
  }
  // The kernel's 15 bytes come from at most the first 15 characters: a worker describes itself
  // twice per task, so the rest is not converted.
  constexpr std::size_t kKernelNameCharacters = 15;
  // Fifteen characters always suffice, as each takes at least one byte in UTF-8;
  // kernel_thread_name then cuts to 15 bytes without splitting a character.
  std::string kernel_name = detail::kernel_thread_name(
      s.description.empty()
          ? s.original_name.c_str()
          : unicode::wide_to_utf8(std::wstring_view(s.description).substr(0, kKernelNameCharacters)).c_str());
  // An unset kernel_name equals nothing. notify_debugger unsets it after a rename of its own,
  // which forces the next write.
  if (s.kernel_name == kernel_name) return S_OK;  // the kernel shows it already
  detail::name_thread(s.tid, kernel_name.c_str());
  s.kernel_name = std::move(kernel_name);
  return S_OK;
}

// The caller owns the returned block and frees it with LocalFree. On failure the caller's pointer
// is left null.
HRESULT GetThreadDescription(HANDLE thread, LPWSTR* description) {
  if (description == nullptr) return E_INVALIDARG;
  *description = nullptr;
  const thread_target target = target_of(thread, access::read);
  if (target.error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(target.error);
  // Copied straight from the record into the caller's block (a task reads it before every run).
  const auto copy_of = [](const std::wstring& text) {
    // Room for the terminator too: with the 4-byte wchar_t of Linux, "self" takes (4 + 1) * 4 = 20
    // bytes.
    const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, bytes));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
    return copy;
  };
  LPWSTR copy = nullptr;
  if (target.state) {
    std::lock_guard guard(target.state->lock);
    copy = copy_of(target.state->description);
  } else {
    // A thread without a record has an empty description, which is a success and still yields a
    // block to free.
    copy = copy_of(std::wstring());
  }
  if (copy == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  *description = copy;
  return S_OK;
}

}  // namespace qel::platform
