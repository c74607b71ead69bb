// The processor clock from the registry, kept apart from perfstats.cc so that the registry
// wrapper is linked only where the clock is asked for.
#include "perfstats/perfstats.h"

#include "platform/winreg.h"
#include "root/registry.h"

namespace qel::perfstats::detail {

std::uint32_t read_processor_mhz() {
  return registry::get_dword(
      registry::key_location(platform::HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0"),
      L"~MHz");
}

}  // namespace qel::perfstats::detail
