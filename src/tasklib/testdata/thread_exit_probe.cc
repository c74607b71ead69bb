// Leaves a library thread asleep when main returns, and prints what the at-exit list does with
// it: the thread registry's action cancels it and waits; actions of a higher and a lower
// longevity look before and after.
#include <memory>

#include "lifetime/at_exit.h"
#include "platform/synchapi.h"
#include "tasklib/testdata/probe_output.h"
#include "tasklib/threads/thread.h"

namespace p = qel::platform;
namespace t = qel::tasklib;
using qel::tasklib::probe::print;

int main() {
  qel::lifetime::impl::at_exit_actions::register_to_c_atexit();
  t::get_this_task_cancellation();
  const p::HANDLE asleep = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
  auto sleeper = t::thread::create("qel-exit-probe", [asleep] {
    p::SetEvent(asleep);
    try {
      t::CancellableSleep(t::no_timeout);
    } catch (const t::canceled_exception&) {
      print("thread: cancelled\n");
      throw;
    }
  });
  p::WaitForSingleObject(asleep, p::INFINITE);
  const auto ended = sleeper->ended_state();
  qel::lifetime::create_at_exit_action_node(
      300000, [ended] { print(ended->wait(0) ? "before: ended\n" : "before: running\n"); });
  qel::lifetime::create_at_exit_action_node(201001,
                                            [ended] { print(ended->wait(0) ? "after: ended\n" : "after: running\n"); });
  return 0;
}
