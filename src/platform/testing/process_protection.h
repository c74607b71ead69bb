// Test-only: the protection byte NtQueryInformationProcess reports for the calling process.
// Linux has no protected processes, so without a test setting it is 0 (unprotected); this lets
// a test take the paths a protected process takes.
#pragma once

#include "platform/windef.h"

namespace qel::platform::testing {

// The byte ProcessProtectionInformation gives for the calling process from now on (type in bits
// 0-2: 1 protected light, 2 protected; signer in bits 4-7); 0 puts the default back.
void set_current_process_protection(UCHAR protection);

// Puts the default back when the scope ends.
struct protection_scope {
  explicit protection_scope(UCHAR protection) { set_current_process_protection(protection); }
  protection_scope(const protection_scope&) = delete;
  protection_scope& operator=(const protection_scope&) = delete;
  ~protection_scope() { set_current_process_protection(0); }
};

}  // namespace qel::platform::testing
