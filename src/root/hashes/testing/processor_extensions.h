// Which instruction-set extensions this processor reports, read straight from CPUID: the
// tests and benchmarks of the hand-tuned routines run a variant only where it can run, and ask
// the processor itself rather than the detection they check.
#pragma once

#include <cpuid.h>

namespace qel::root::testing {

// The SHA extensions (CPUID leaf 7, EBX bit 29), for which one of our compilers'
// __builtin_cpu_supports has no name.
inline bool processor_has_sha() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_SHA) != 0;
}

}  // namespace qel::root::testing
