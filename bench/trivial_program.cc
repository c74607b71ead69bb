// The baseline of the run-time measurement (bench/run_time): a program linked with the same
// libraries and the same start-up steps as bugreport that does nothing.
#include "app/static_init.h"

namespace {
[[maybe_unused]] const bool static_initialised = (qel::bugreport::RunStaticInitialisation(), true);
}  // namespace

int main() { return 0; }
