// Uses the tasks module and looks at it from the at-exit list: before its owner's teardown the
// module answers, after it the accessor and a new task meet the fatal error.
#include <exception>
#include <string>

#include "lifetime/at_exit.h"
#include "tasklib/tasks/task.h"
#include "tasklib/tasks_module.h"
#include "tasklib/testdata/probe_output.h"

namespace t = qel::tasklib;
using qel::tasklib::probe::print;

namespace {

void report(const char* label, void (*use)()) {
  try {
    use();
    print((std::string(label) + ": open\n").c_str());
  } catch (const std::exception& e) {
    print((std::string(label) + ": " + e.what() + "\n").c_str());
  }
}

}  // namespace

int main() {
  qel::lifetime::impl::at_exit_actions::register_to_c_atexit();
  t::get_this_task_cancellation();
  t::get_global_task_processor();
  // Between the module (201005) and its accessor (200999).
  qel::lifetime::create_at_exit_action_node(201006, [] { report("before", [] { t::get_global_task_processor(); }); });
  qel::lifetime::create_at_exit_action_node(201003, [] {
    report("after", [] { t::get_tasks_core_module(); });
    report("task", [] {
      t::detail::make_task_object<t::detail::task_with_proc<void, void (*)()>>(
          "late", +[] {});
    });
  });
  return 0;
}
