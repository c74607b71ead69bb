// Private to the platform layer: the machine facts that Windows keeps under
// HKEY_LOCAL_MACHINE\HARDWARE, which it rebuilds at every boot.
#pragma once

#include <optional>

#include "platform/registry/registry_store.h"

namespace qel::platform::detail::registry {

inline constexpr const wchar_t* processor_key_path = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
inline constexpr const wchar_t* processor_mhz_value = L"~MHz";

// The first processor's clock in MHz: "cpu MHz" of /proc/cpuinfo (rounded), else cpufreq's
// base or highest frequency of cpu0; nothing when Linux tells neither.
std::optional<DWORD> processor_mhz();

// Writes "~MHz" (REG_DWORD) into the volatile key HARDWARE\DESCRIPTION\System\CentralProcessor\0
// of the machine hive when it is missing, so it lives for one boot as on Windows. Best effort:
// a store failure leaves the value missing.
void seed_hardware_description(hive& machine) noexcept;

}  // namespace qel::platform::detail::registry
