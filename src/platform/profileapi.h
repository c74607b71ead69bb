// The performance counter: CLOCK_MONOTONIC in 100-ns units (frequency 10 MHz, as on Windows 10).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

}  // namespace qel::platform
