// Interlocked operations: sequentially consistent atomic operations on plain memory, as the
// Windows originals are full barriers. Layouts shared between modules (the process storage
// block, the object counters) keep plain integers and pointers and update them through these.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Each returns the value the target held before the operation.
LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange, LONGLONG comparand);
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);

}  // namespace qel::platform
