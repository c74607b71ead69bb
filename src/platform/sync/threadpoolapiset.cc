// Thread-pool wait objects (declared in threadpoolapiset.h) on the layer's waiter.
#include "platform/threadpoolapiset.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/sync/waiter.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"

namespace qel::platform {

struct TP_CALLBACK_INSTANCE {};

// The wait object is its own registration. It keeps itself alive while open; the waiter keeps it
// while a callback is due or running, so that it is freed after the last one returns.
struct TP_WAIT : detail::wait_entry {
  TP_WAIT(PTP_WAIT_CALLBACK callback, PVOID context)
      : detail::wait_entry([this, callback, context](DWORD result) {
          TP_CALLBACK_INSTANCE instance;
          callback(&instance, context, this, result);
        }) {}
  std::shared_ptr<TP_WAIT> self;
};

namespace {

using clock = detail::wait_entry::clock;
using ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

// Time-outs beyond this (about 30 years) are taken as none: the clock arithmetic stays in range.
constexpr LONGLONG longest_timeout_ticks = 10'000'000'000'000'000LL;

std::optional<clock::time_point> deadline_of(const FILETIME* timeout) {
  if (timeout == nullptr) return std::nullopt;
  const auto value = static_cast<LONGLONG>(filetime_to_u64(*timeout));
  LONGLONG relative = 0;
  if (value < 0) {
    relative = value == INT64_MIN ? longest_timeout_ticks + 1 : -value;
  } else if (value > 0) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    relative = std::max<LONGLONG>(0, value - static_cast<LONGLONG>(filetime_to_u64(now)));
  }
  if (relative > longest_timeout_ticks) return std::nullopt;
  return clock::now() + std::chrono::duration_cast<clock::duration>(ticks(relative));
}

std::shared_ptr<detail::wait_entry> entry_of(PTP_WAIT wait) { return wait->shared_from_this(); }

}  // namespace

namespace detail {
wait_entry::status threadpool_wait_status(TP_WAIT* wait) { return wait_status(entry_of(wait)); }
}  // namespace detail

PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment) {
  if (callback == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  if (environment != nullptr) return detail::fail_with(ERROR_NOT_SUPPORTED), nullptr;
  auto wait = std::make_shared<TP_WAIT>(callback, context);
  wait->self = wait;
  return wait.get();
}

void SetThreadpoolWait(PTP_WAIT wait, HANDLE handle, PFILETIME timeout) {
  if (wait == nullptr) return;
  auto entry = entry_of(wait);
  if (handle == nullptr) return detail::disarm_wait(entry);
  auto object = detail::waiter_object_of(handle);
  if (!object) return detail::disarm_wait(entry);
  detail::arm_wait(entry, std::move(object), deadline_of(timeout), false);
}

void WaitForThreadpoolWaitCallbacks(PTP_WAIT wait, BOOL cancel_pending_callbacks) {
  if (wait == nullptr) return;
  auto entry = entry_of(wait);
  if (cancel_pending_callbacks) detail::drop_pending_callbacks(entry);
  detail::wait_for_callbacks(entry);
}

void CloseThreadpoolWait(PTP_WAIT wait) {
  if (wait == nullptr) return;
  auto entry = entry_of(wait);
  detail::disarm_wait(entry);
  wait->self.reset();  // `entry` or a due or running callback holds the last reference
}

}  // namespace qel::platform
