// Test-only control of the limit of the calls a serving thread makes to other processes (a
// call-back to its caller), so that a test of a peer that never answers need not wait 5 s.
#pragma once

#include "platform/windef.h"

namespace qel::platform::testing {

// From now on, for the whole process (a test sets it in a serving child of its own); 0 restores
// the default.
void set_serving_call_limit(DWORD milliseconds);

}  // namespace qel::platform::testing
