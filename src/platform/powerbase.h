// Power information: when the machine last went to sleep and last woke up.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Every int is a value of this type (a fixed underlying type), so an unknown one reaches the
// function's check instead of being undefined.
enum POWER_INFORMATION_LEVEL : int { LastWakeTime = 14, LastSleepTime = 15 };

// LastSleepTime and LastWakeTime only (other levels STATUS_INVALID_PARAMETER), no input, a
// ULONGLONG output (STATUS_BUFFER_TOO_SMALL when shorter): the moment in 100-ns units of the
// layer's tick clock (CLOCK_MONOTONIC, which stands still while the machine sleeps, so a sleep
// and its wake fall on the same moment). Linux keeps no such record: the layer tells a sleep by
// the growth of CLOCK_BOOTTIME over CLOCK_MONOTONIC. Without any sleep since boot both are 0.
// A sleep before this process's first query is dated at its start (the latest moment it can
// have happened); a later one at the first query that sees it. Both datings lie at or after
// the true wake, never before it.
NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID input, ULONG input_length, PVOID output,
                                ULONG output_length);

}  // namespace qel::platform
