// Destroys a task processor while the process exits and one of its workers is still in a task:
// the destructor does not wait for its workers then, so the worker must leave the processor
// alone once its task is over. Prints what happened, in order.
#include <memory>

#include "platform/handleapi.h"
#include "platform/ntldr.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task.h"
#include "tasklib/testdata/probe_output.h"
#include "tasklib/threads/thread.h"
#include "tasklib/threads/thread_policy.h"

namespace p = qel::platform;
namespace t = qel::tasklib;
using qel::tasklib::probe::print;

int main() {
  const p::HANDLE running = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
  const p::HANDLE release = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
  auto processor = std::make_shared<t::constructible_task_processor>(
      std::make_shared<t::detail::std_priority_thread_policy>(), "qel-exit-processor");
  std::shared_ptr<t::thread> worker;
  // The events by value: once the thread ended state's wait answers during exit processing
  // (at once), main may return before the worker has even looked at `release`.
  auto task = t::detail::make_task_object<t::detail::task_with_proc<void, std::function<void()>>>(
      "busy", [&worker, running, release] {
        worker = t::thread::find(p::GetCurrentThreadId());
        p::SetEvent(running);
        p::WaitForSingleObject(release, p::INFINITE);
      });
  processor->Submit(std::shared_ptr<t::task_ifc>(task, static_cast<t::task_ifc*>(task.get())), false);
  p::WaitForSingleObject(running, p::INFINITE);
  p::begin_exit_processing();
  processor.reset();
  print("processor: gone\n");
  p::SetEvent(release);
  if (worker && worker->ended_state()->wait(t::no_timeout)) print("worker: ended\n");
  return 0;
}
