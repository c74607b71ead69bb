// `bugreport_start_exit_probe`: starts as `bugreport` does (the program's one initializer
// before any library's) and prints, one line each:
//   "steps: <n> <n> ..."       the steps the start-up table ran, in order
//   "steps again: ..."         what a second run of the table ran (nothing)
//   "window handling values: X"   "made" when the window message and the process key exist
//                              right after the table ran (before `main`), else "missing"
//   "crash guard module: X"    "one" when the module the program holds is the only one made,
//                              "replaced" when another was made first and thrown away
//   "in the list: module registry X"     from an at-exit action: "alive" or "destroyed"
//   "after the teardown: module registry X"  from the last exit handler
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/static_init.h"
#include "crashguard/crash_guard_module.h"
#include "event_routing/window/window_handling.h"
#include "lifetime/at_exit.h"
#include "mi/module_lifetime.h"
#include "platform/ntldr.h"
#include "root/exceptions.h"
#include "root/format.h"

namespace {

using namespace qel;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string registry_state() {
  try {
    mi::detail::GetModuleLifetimeObject();
    return "alive";
  } catch (const exceptions::fatal&) {
    return "destroyed";
  }
}

std::vector<int>* recorded_steps = nullptr;
void record(int step) { recorded_steps->push_back(step); }

std::string steps_text(const char* label) {
  std::string text = label;
  for (int step : *recorded_steps) text += root::format(" {}", step);
  recorded_steps->clear();
  return text;
}

std::weak_ptr<crashguard::CrashGuardModule> module_at_start;
bool module_seen_at_start = false;
bool window_values_made = false;

// The program's one initializer, as in bugreport_main.cc; the exit handler registered before
// the table runs is the last one to run.
[[maybe_unused]] const bool static_initialised = [] {
  recorded_steps = new std::vector<int>;
  std::atexit([] { say("after the teardown: module registry " + registry_state()); });
  bugreport::testing::set_step_recorder(&record);
  bugreport::RunStaticInitialisation();
  window_values_made = event_routing::detail::window_message() != 0 && event_routing::detail::window_process_key() != 0;
  const std::shared_ptr<crashguard::CrashGuardModule> module = crashguard::GlobalModuleHolder::Get();
  module_seen_at_start = module != nullptr;
  module_at_start = module;
  return true;
}();

}  // namespace

int main() {
  say(steps_text("steps:"));
  bugreport::RunStaticInitialisation();
  say(steps_text("steps again:"));
  say(std::string("window handling values: ") + (window_values_made ? "made" : "missing"));
  const std::shared_ptr<crashguard::CrashGuardModule> module = crashguard::GlobalModuleHolder::Get();
  const bool one = module != nullptr && (!module_seen_at_start || module_at_start.lock() == module);
  say(std::string("crash guard module: ") + (one ? "one" : "replaced"));
  lifetime::create_at_exit_action_node(201000, [] { say("in the list: module registry " + registry_state()); });
  platform::begin_exit_processing();
  return 0;
}
