// Leaves one task of the module-wide container running on a thread of its own when main returns,
// and prints what the at-exit list does with it: the container's action cancels the task and
// waits for it; actions of a higher and a lower longevity look before and after. Last, a
// container whose last holder outlives the task data goes, with a task it never ran.
#include <memory>

#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/testdata/probe_output.h"

namespace p = qel::platform;
namespace t = qel::tasklib;
using qel::tasklib::probe::print;

namespace {

p::DWORD run_task(p::LPVOID parameter) {
  static_cast<t::basic_task*>(parameter)->execute();
  return 0;
}

}  // namespace

int main() {
  qel::lifetime::impl::at_exit_actions::register_to_c_atexit();
  // The registry's first use looks for another module (a failing dlopen that leaves a per-thread
  // error buffer); made here, so that the task's thread leaves nothing behind at exit.
  t::get_this_task_cancellation();
  const p::HANDLE started = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
  const p::HANDLE cancelled = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
  auto body = [=] {
    auto cookie =
        t::this_task::register_cancellation_callback_without_cancelation_check([=] { p::SetEvent(cancelled); });
    p::SetEvent(started);
    p::WaitForSingleObject(cancelled, p::INFINITE);
    print("body: cancelled\n");
  };
  auto task = t::detail::make_task_object<t::detail::task_with_proc<void, decltype(body)>>("probe", body);
  task->set_task_container(t::get_module_task_container()->get_low_level_container());
  const p::HANDLE thread = p::CreateThread(nullptr, 0, &run_task, task.get(), 0, nullptr);
  p::WaitForSingleObject(started, p::INFINITE);
  qel::lifetime::create_at_exit_action_node(
      400000, [task] { print(task->is_ended() ? "before: ended\n" : "before: running\n"); });
  qel::lifetime::create_at_exit_action_node(
      300000, [task] { print(task->is_ended() ? "after: ended\n" : "after: running\n"); });
  auto late = std::make_shared<t::task_container>("late");
  auto never_run = t::detail::make_task_object<t::detail::task_with_proc<void, void (*)()>>("never run", [] {});
  never_run->set_task_container(late->get_low_level_container());
  qel::lifetime::create_at_exit_action_node(
      qel::lifetime::longevity::task_thread_data / 2, [late = std::move(late), never_run]() mutable {
        late.reset();
        print(never_run->is_ended() ? "late container: task ended\n" : "late container: task left\n");
      });
  p::CloseHandle(thread);
  return 0;
}
