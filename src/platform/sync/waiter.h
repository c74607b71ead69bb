// Private to the platform layer: the waiter behind the thread-pool waits (RegisterWaitForSingleObject
// in winbase.h, the wait objects of threadpoolapiset.h). One waiter thread watches every armed
// registration's object and deadline through the objects' wake-ups (waitable.h), so nothing polls;
// the callbacks run on a few callback threads, and a new one is started whenever a callback is due
// and every callback thread is busy, so that a callback that blocks delays no other wait. A thread
// on its way back from a callback is not busy: it takes the next due callback itself.
//
// The entries' state is guarded by wait_lock(); the functions below take it themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/sync/waitable.h"
#include "platform/windef.h"
#include "qel_test_hooks.h"

namespace qel::platform::detail {

// One registration: the callback and its state. The waiter and the callback threads keep it
// alive while it is armed, due or running.
class wait_entry : public std::enable_shared_from_this<wait_entry> {
 public:
  using clock = std::chrono::steady_clock;
  // Gets WAIT_OBJECT_0, WAIT_ABANDONED or WAIT_TIMEOUT; runs on a callback thread without a lock.
  explicit wait_entry(std::function<void(DWORD)> callback) : callback_(std::move(callback)) {}

  // Where the registration's callback stands, as the callers of the waiter ask.
  struct status {
    bool armed = false;          // waiting for its object or deadline
    unsigned pending = 0;        // callbacks due, not started yet
    std::vector<DWORD> running;  // ids of the threads running its callback now
  };

 private:
  friend struct waiter_access;
  std::function<void(DWORD)> callback_;
  std::shared_ptr<waitable> object_;
  std::optional<clock::time_point> deadline_;
  bool repeating_ = false;                 // re-arms after each callback
  std::optional<clock::duration> period_;  // a repeating wait's time-out
  status status_;
  std::condition_variable idle_;       // notified whenever a callback of the entry ends or is dropped
  HANDLE completion_event_ = nullptr;  // set once the running callbacks have ended
};

// Idle callback threads kept for the next callbacks; more are started while all are busy and
// end once they find nothing to do.
inline constexpr unsigned kept_callback_threads = 4;
// A bound on the threads that run callbacks at once; later callbacks wait for one to return.
inline constexpr unsigned max_callback_threads = 128;

#if QEL_TEST_HOOKS
// Test-only moments of the callback threads (none while null): a thread is back from a callback
// and has left the lock on its way to the due callbacks; a callback was made due (under
// wait_lock()), and whether a callback thread was started for it.
struct waiter_moments {
  void (*returning)() = nullptr;
  void (*made_due)(bool started_thread) = nullptr;
};
extern std::atomic<const waiter_moments*> g_waiter_moments;
#endif

// The waitable behind a handle; null with last error 6 when it is none, 50 for a named mutex
// (held through its lock file, which the waiter cannot watch).
std::shared_ptr<waitable> waiter_object_of(HANDLE handle);

// Arms the entry (again): it waits for the object until the deadline (none: without time-out) and
// then fires once. A repeating entry stays armed: its time-out starts again when it fires, and
// it fires again once its callback has returned. Replaces an earlier arming; callbacks already
// due still run. False with last error 8 when the waiter thread cannot be started.
bool arm_wait(const std::shared_ptr<wait_entry>& entry, std::shared_ptr<waitable> object,
              std::optional<wait_entry::clock::time_point> deadline, bool repeating);
// Stops waiting; callbacks already due still run.
void disarm_wait(const std::shared_ptr<wait_entry>& entry);
// Drops the callbacks that are due but not started.
void drop_pending_callbacks(const std::shared_ptr<wait_entry>& entry);
// Blocks until no callback of the entry is due or running, except one running on the calling
// thread (which would wait for itself).
void wait_for_callbacks(const std::shared_ptr<wait_entry>& entry);
// Whether a callback of the entry is running.
bool callbacks_running(const std::shared_ptr<wait_entry>& entry);
// Sets the event once no callback of the entry is running (at once when none is).
void set_event_when_callbacks_end(const std::shared_ptr<wait_entry>& entry, HANDLE event);
// A copy of the entry's state.
wait_entry::status wait_status(const std::shared_ptr<wait_entry>& entry);
// The state of a registration of RegisterWaitForSingleObject (winbase_waits.cc); none with last
// error 6 for a handle that is not one.
std::optional<wait_entry::status> registered_wait_status(HANDLE wait_handle);

}  // namespace qel::platform::detail

namespace qel::platform {
struct TP_WAIT;
namespace detail {
// The state of a thread-pool wait object (threadpoolapiset.cc).
wait_entry::status threadpool_wait_status(TP_WAIT* wait);
}  // namespace detail
}  // namespace qel::platform
