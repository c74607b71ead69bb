#include "platform/registry/hardware_description.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/winreg.h"

namespace qel::platform::detail::registry {
namespace {

std::optional<DWORD> mhz_from_cpuinfo() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("cpu MHz", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    try {
      return static_cast<DWORD>(std::lround(std::stod(line.substr(colon + 1))));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// cpufreq files hold kHz.
std::optional<DWORD> mhz_from_cpufreq() {
  for (const char* file : {"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency",
                           "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"}) {
    std::ifstream in(file);
    unsigned long long khz = 0;
    if (in >> khz && khz > 0) return static_cast<DWORD>((khz + 500) / 1000);
  }
  return std::nullopt;
}

std::vector<std::wstring> processor_key_components() {
  return {L"HARDWARE", L"DESCRIPTION", L"System", L"CentralProcessor", L"0"};
}

}  // namespace

std::optional<DWORD> processor_mhz() {
  if (auto mhz = mhz_from_cpuinfo()) return mhz;
  return mhz_from_cpufreq();
}

void seed_hardware_description(hive& machine) noexcept {
  try {
    // A read first: the value is there after the first open of this boot, and a write
    // transaction would take the hive's write lock in every process that starts.
    try {
      if (const auto existing = machine.find_existing(key_row{}, processor_key_components()))
        if (machine.value(existing->id, processor_mhz_value)) return;
    } catch (const store_error&) {
      // A read that fails: the key is made (or found) below.
    }
    bool created = false;
    const key_row key = machine.create(key_row{}, processor_key_components(), /*is_volatile=*/true, created);
    if (machine.value(key.id, processor_mhz_value)) return;
    const std::optional<DWORD> mhz = processor_mhz();
    if (!mhz) return;
    const DWORD value = *mhz;  // REG_DWORD data is little-endian, as in memory here
    machine.set_value(key, processor_mhz_value, REG_DWORD,
                      std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
  } catch (...) {
    // A read of the value then fails as for any missing value.
  }
}

}  // namespace qel::platform::detail::registry
