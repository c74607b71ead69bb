// Test-only control of how long a faulting thread waits for the exception bridge's handlers.
#pragma once

#include "platform/windef.h"

namespace qel::platform::testing {

// From now on, for the whole process (a test sets it in a child of its own).
void set_bridge_answer_limit(DWORD milliseconds);

}  // namespace qel::platform::testing
