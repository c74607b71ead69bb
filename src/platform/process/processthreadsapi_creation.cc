// Thread creation with waitable thread handles (declared in processthreadsapi.h).
#include "platform/processthreadsapi.h"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/detail/posix.h"
#include "platform/sync/waitable.h"
#include "platform/errhandlingapi.h"

namespace qel::platform {
namespace {

constexpr DWORD kStillActive = 259;

class thread_object : public detail::waitable {
 public:
  detail::wait_state state() const override {
    return ended_ ? detail::wait_state::signalled : detail::wait_state::not_signalled;
  }
  // Under wait_lock().
  void end(DWORD exit_code) {
    exit_code_ = exit_code;
    ended_ = true;
  }
  DWORD exit_code() const { return ended_ ? exit_code_ : kStillActive; }

 private:
  bool ended_ = false;
  DWORD exit_code_ = 0;
};

}  // namespace

HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    DWORD* thread_id) {
  if (security != nullptr || flags != 0 || start == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  auto object = std::make_shared<thread_object>();
  std::promise<DWORD> started;
  std::future<DWORD> id = started.get_future();
  // The thread keeps its own share of the object, so closing the handle early is harmless.
  auto run = [object, start, parameter, started = std::move(started)]() mutable {
    started.set_value(GetCurrentThreadId());
    const DWORD exit_code = start(parameter);
    {
      std::lock_guard guard(detail::wait_lock());
      object->end(exit_code);
    }
    detail::notify_waiters();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    return detail::fail_with(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  }
  const DWORD tid = id.get();
  if (thread_id != nullptr) *thread_id = tid;
  SetLastError(ERROR_SUCCESS);
  return detail::insert_handle(object);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto object = detail::lookup_as<thread_object>(thread);
  if (!object || exit_code == nullptr) return FALSE;
  std::lock_guard guard(detail::wait_lock());
  *exit_code = object->exit_code();
  return TRUE;
}

}  // namespace qel::platform
