// The entry point of the console program `bugreport`.
#include "app/program_run.h"
#include "app/static_init.h"
#include "platform/ntldr.h"

namespace {
// The program's one initializer: the framework's start-up steps in their fixed order.
[[maybe_unused]] const bool static_initialised = (qel::bugreport::RunStaticInitialisation(), true);
}  // namespace

int main(int argc, char* argv[]) {
  const int code = qel::bugreport::RunProgram(argc, argv);
  // From here on the framework's locks and stores wind down as for a process that exits.
  qel::platform::begin_exit_processing();
  return code;
}
