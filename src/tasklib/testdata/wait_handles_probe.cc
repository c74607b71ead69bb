// Leaves a registered thread-pool wait in the set of valid wait handles when it ends, and prints
// each diagnostic the library raises, the teardown's among them.
#include <string>

#include "lifetime/at_exit.h"
#include "platform/errhandlingapi.h"
#include "platform/synchapi.h"
#include "platform/winbase.h"
#include "platform/winnt.h"
#include "tasklib/testdata/probe_output.h"
#include "tasklib/waits/wait_object_task.h"

namespace t = qel::tasklib;
namespace p = qel::platform;
using qel::tasklib::probe::print;

namespace {

p::LONG print_diagnostic(p::EXCEPTION_POINTERS* pointers) {
  const p::EXCEPTION_RECORD& r = *pointers->ExceptionRecord;
  if (r.ExceptionCode == 0x60AA0004 && r.NumberParameters >= 2 && r.ExceptionInformation[1] != 0) {
    const std::string cause(reinterpret_cast<const char*>(r.ExceptionInformation[1]),
                            static_cast<std::size_t>(r.ExceptionInformation[0]));
    print(("diagnostic: " + cause + "\n").c_str());
  }
  return p::EXCEPTION_CONTINUE_EXECUTION;
}

void never_called(p::PVOID, p::BOOLEAN) {}

}  // namespace

int main() {
  qel::lifetime::impl::at_exit_actions::register_to_c_atexit();
  p::AddVectoredExceptionHandler(1, &print_diagnostic);
  const p::HANDLE event = p::CreateEventW(nullptr, 1, 0, nullptr);
  p::HANDLE wait = nullptr;
  if (!p::RegisterWaitForSingleObject(&wait, event, &never_called, nullptr, p::INFINITE, p::WT_EXECUTEONLYONCE))
    return 1;
  t::detail::ValidRegCallbackHandles::instance().add(wait);
  print("registered\n");
  return 0;
}
