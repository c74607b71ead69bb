// Pending-reboot markers of new-style products: REG_DWORD default values of the keys
// "SOFTWARE\Vantrel_Volatile\<product id>" under HKEY_LOCAL_MACHINE, which must be volatile so
// that a marker vanishes at the next restart. A root found persistent is rebuilt as volatile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/winreg.h"

namespace qel::kalvik {

struct VolatileTestResult {
  bool is_volatile = false;
  bool valid = false;  // false when the test could not run
};

// One value of a marker key, kept across the rebuild of the root.
struct VolatileValue {
  std::wstring name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// Whether the product's marker (the value of that name; empty: the default value) reads 1.
// Tests the root first and repairs it when it is persistent; returns what it read before.
bool IsVolatileFlagSet(const std::wstring& product_id, const std::wstring& value_name);
// Creates a non-volatile test key under the root's volatile root: refused (1021) means volatile.
VolatileTestResult TestVolatileRoot(platform::HKEY root);
// Rebuilds a persistent volatile root as volatile: every product key whose default value reads
// as a DWORD comes back with all its values; the others are gone. Never throws.
void RepairVolatileRoot(platform::HKEY root) noexcept;
// Creates "SOFTWARE\Vantrel_Volatile\<name>" as a volatile key (repairing the root first when
// it is persistent) and sets the named value to REG_DWORD 1. Registry errors are swallowed.
void RecreateVolatileEntry(platform::HKEY root, const std::wstring& name, const std::wstring& value_name);
// The same, setting the given values instead.
void RecreateVolatileEntry(platform::HKEY root, const std::wstring& name, const std::vector<VolatileValue>& values);

}  // namespace qel::kalvik
