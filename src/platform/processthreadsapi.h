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

namespace qel::platform {

// Thread-local storage slots: 1,088 per process, as on Windows; a thread's values start null.
inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
// The lowest free slot, or TLS_OUT_OF_INDEXES with 8 when none is left.
DWORD TlsAlloc();
// Frees a slot (its values in other threads are forgotten, not cleaned up); 87 for a bad index.
BOOL TlsFree(DWORD index);
// The calling thread's value; null with 87 for an index not allocated, else last error 0.
LPVOID TlsGetValue(DWORD index);
// 87 for an index not allocated.
BOOL TlsSetValue(DWORD index, LPVOID value);

}  // namespace qel::platform
