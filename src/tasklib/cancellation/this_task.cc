/*
 * Gives running work its cancellable sleep, handle wait and callback registration, all through the
 * registry of the calling thread's sources. The look-up reads the two atomics defined here and
 * turns to registry_of_instance when both are null. A cancellation seen by a sleep, or by a wait
 * on a worker, leaves as canceled_exception.
 */
#include "tasklib/cancellation/this_task.h"

#include <atomic>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "root/systools.h"
#include "tasklib/cancellation/this_task_cancellation.h"
#include "tasklib/testing/registry_override.h"

namespace qel::tasklib {
namespace {

using instance_singleton =
    lifetime::basic_singleton<cancelation_ifc_impl::this_task_cancellation_instance,
                              lifetime::const_longevity_traits<lifetime::longevity::task_thread_data>>;

// The worker's sleeper when the registry and the sleeper are of a kind that can wait for handles.
sleep_ifc_2* handle_waiting_sleeper(this_task_cancellation_ifc* registry) {
  auto* registry_2 = query<this_task_cancellation_ifc_2>(registry);
  if (registry_2 == nullptr) return nullptr;
  return query<sleep_ifc_2>(registry_2->get_sleeper());
}

}  // namespace

namespace detail {

// Constant initialization lets both be read even while other static objects are still being set
// up.
constinit std::atomic<this_task_cancellation_ifc*> g_registry_override{nullptr};
constinit std::atomic<this_task_cancellation_ifc*> g_living_registry{nullptr};

// Reached while no registry is published; making the instance stores its registry in
// g_living_registry, so later look-ups skip this path.
this_task_cancellation_ifc* registry_of_instance(bool after_teardown) {
  if (!after_teardown) return instance_singleton::instance().registry();
  try {
    return instance_singleton::instance().registry();
  } catch (const lifetime::object_already_destroyed&) {
    return nullptr;
  }
}

std::shared_ptr<keep_registered> register_with_this_task(std::shared_ptr<cancellation_callback> callback) {
  get_this_task_cancellation()->add_callback_to_all(callback.get());
  // The sources hold a raw pointer, so the cookie's action owns the callback and lets go of it
  // only after removing it from them.
  return make_reg_cookie([callback = std::move(callback)]() mutable {
    get_this_task_cancellation()->remove_callback_from_all(callback.get());
    callback.reset();
  });
}

void throw_canceled() { throw canceled_exception(); }

// With count 3, result 1 gives 1, an abandoned 130 (128 + 2) gives 2, and 258 is the timeout, -1;
// anything else gives wait_failed.
int wait_result_index(std::uint32_t result, std::size_t count) {
  if (result < platform::WAIT_OBJECT_0 + count) return static_cast<int>(result - platform::WAIT_OBJECT_0);
  if (result >= platform::WAIT_ABANDONED && result < platform::WAIT_ABANDONED + count)
    return static_cast<int>(result - platform::WAIT_ABANDONED);
  if (result == platform::WAIT_TIMEOUT) return wait_timed_out;
  return wait_failed;
}

}  // namespace detail

void CancellableSleep(std::int64_t microseconds) {
  if (get_this_task_cancellation()->sleep(root::to_timeout_ms(microseconds))) detail::throw_canceled();
}

int wait_for_handles(std::int64_t microseconds, std::span<const platform::HANDLE> handles) {
  const std::uint32_t milliseconds = root::to_timeout_ms(microseconds);
  if (sleep_ifc_2* sleeper = handle_waiting_sleeper(get_this_task_cancellation())) {
    const int result =
        sleeper->wait_for_handles(handles.data(), static_cast<std::uint32_t>(handles.size()), milliseconds);
    // Only a cancellation becomes an exception; a timeout, a failure and a wake-up go back to the
    // caller as negative results.
    if (result == wait_cancelled) detail::throw_canceled();
    return result;
  }
  // Without such a sleeper a cancellation does not cut this wait short; FALSE makes any one
  // signalled handle enough.
  const auto result = platform::WaitForMultipleObjects(static_cast<platform::DWORD>(handles.size()), handles.data(),
                                                       platform::FALSE, milliseconds);
  return detail::wait_result_index(result, handles.size());
}

#if QEL_TEST_HOOKS
namespace testing {

// Keeping the earlier override lets scopes nest, provided they end in reverse order.
scoped_registry::scoped_registry(this_task_cancellation_ifc* registry)
    : previous_(detail::g_registry_override.exchange(registry, std::memory_order_acq_rel)) {}

scoped_registry::~scoped_registry() { detail::g_registry_override.store(previous_, std::memory_order_release); }

}  // namespace testing
#endif  // QEL_TEST_HOOKS
}  // namespace qel::tasklib
