// Private to the platform layer: who holds a critical section.
#pragma once

#include "platform/synchapi.h"

namespace qel::platform::detail {

// The thread id of the holder, 0 when free. Exact for the calling thread's own holding; for
// other threads a snapshot.
DWORD critical_section_owner(CRITICAL_SECTION* section);

}  // namespace qel::platform::detail
