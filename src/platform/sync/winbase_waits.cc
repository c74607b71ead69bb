// Registered waits (declared in winbase.h) on the layer's waiter.
#include <chrono>
#include <memory>
#include <optional>

#include "platform/detail/handles.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/sync/waiter.h"
#include "platform/synchapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

namespace qel::platform {

namespace {

// What a wait handle stands for; not waitable itself.
struct registered_wait : detail::kernel_object {
  // The entry is shared with the waiter, so it can outlive this object and the handle that names
  // it.
  explicit registered_wait(std::shared_ptr<detail::wait_entry> e) : entry(std::move(e)) {}
  std::shared_ptr<detail::wait_entry> entry;
};

}  // namespace

namespace detail {
// Gives nullopt when the handle is not a registered wait, so a caller can tell that from any real
// status.
std::optional<wait_entry::status> registered_wait_status(HANDLE wait_handle) {
  auto wait = lookup_as<registered_wait>(wait_handle);
  if (!wait) return std::nullopt;
  return wait_status(wait->entry);
}
}  // namespace detail

BOOL RegisterWaitForSingleObject(PHANDLE new_wait, HANDLE object, WAITORTIMERCALLBACK callback, PVOID context,
                                 ULONG milliseconds, ULONG flags) {
  // Any flag other than WT_EXECUTEONLYONCE is refused rather than ignored.
  if (new_wait == nullptr || callback == nullptr || (flags & ~WT_EXECUTEONLYONCE) != 0)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto waited = detail::waiter_object_of(object);
  if (!waited) return FALSE;
  // The callback's second argument is TRUE only for a timeout; every other wait result arrives as
  // FALSE.
  auto entry = std::make_shared<detail::wait_entry>(
      [callback, context](DWORD result) { callback(context, result == WAIT_TIMEOUT ? TRUE : FALSE); });
  std::optional<detail::wait_entry::clock::time_point> deadline;
  // INFINITE leaves the deadline empty, while 0 milliseconds gives one that is due at once.
  if (milliseconds != INFINITE) deadline = detail::wait_entry::clock::now() + std::chrono::milliseconds(milliseconds);
  // Handed out before arming, so that the callback may already find it.
  HANDLE wait = detail::insert_handle(std::make_shared<registered_wait>(entry));
  *new_wait = wait;
  if (!detail::arm_wait(entry, std::move(waited), deadline, (flags & WT_EXECUTEONLYONCE) == 0)) {
    // Takes back the handle published above, so the caller is not left holding one for a wait that
    // never started.
    detail::remove_handle(wait);
    *new_wait = nullptr;
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL UnregisterWaitEx(HANDLE wait_handle, HANDLE completion_event) {
  // This reference keeps the object and its entry alive after the handle is removed, as the steps
  // below still use the entry.
  auto wait = detail::lookup_as<registered_wait>(wait_handle);
  // Only the caller that removes the handle ends the registration.
  if (!wait || !detail::remove_handle(wait_handle)) return detail::fail_with(ERROR_INVALID_HANDLE);
  const auto& entry = wait->entry;
  detail::disarm_wait(entry);
  detail::drop_pending_callbacks(entry);
  if (completion_event == INVALID_HANDLE_VALUE) {
    detail::wait_for_callbacks(entry);
  } else if (completion_event == nullptr) {
    // FALSE with ERROR_IO_PENDING still means the registration has ended: the handle is gone, so a
    // second call would get ERROR_INVALID_HANDLE.
    if (detail::callbacks_running(entry)) return detail::fail_with(ERROR_IO_PENDING);
  } else {
    detail::set_event_when_callbacks_end(entry, completion_event);
  }
  return TRUE;
}

}  // namespace qel::platform
