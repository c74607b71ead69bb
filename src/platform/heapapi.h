// The process heap and local memory. On Linux both are the C library's allocator: there is one
// heap, the process heap, and its handle is a fixed value shared by every module of the process.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

// A fixed non-null handle; other heaps (HeapCreate) are not supported.
HANDLE GetProcessHeap();
// malloc/calloc (HEAP_ZERO_MEMORY); null with last error 8 on failure, 6 for another heap,
// 87 for unknown flags.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// free(); a null pointer succeeds. 6 for another heap, 87 for unknown flags.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
using HLOCAL = void*;

// Fixed memory only (LMEM_FIXED, optionally LMEM_ZEROINIT); movable memory is 87.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success, as on Windows.
HLOCAL LocalFree(HLOCAL memory);

}  // namespace qel::platform
