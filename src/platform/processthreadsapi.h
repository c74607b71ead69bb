// Process and thread identity. Process identifiers are Linux pids, thread identifiers tids.
#pragma once

#include <string>

#include "platform/windef.h"

namespace qel::platform {

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// Pseudo handles, as on Windows: (HANDLE)-1 and (HANDLE)-2.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// The name Linux shows for a thread of this process (/proc/self/task/<tid>/comm); "" when
// the thread does not exist.
std::string thread_name_of(DWORD thread_id);

}  // namespace qel::platform
