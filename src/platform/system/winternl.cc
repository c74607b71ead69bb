/*
 * Reports a Windows version and the native processor architecture, taken from settings where these
 * are given and otherwise from built-in defaults or uname. Results are not kept here, so each call
 * asks the configuration again.
 */
#include "platform/winternl.h"

#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "platform/config.h"

namespace qel::platform {
namespace {

USHORT architecture_of(const std::string& machine) {
  if (machine == "x86_64") return PROCESSOR_ARCHITECTURE_AMD64;
  if (machine == "aarch64" || machine == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
  // Must stay below the arm64 test, since this prefix would match that name too. Names such as
  // armv7l end here.
  if (machine.rfind("arm", 0) == 0) return PROCESSOR_ARCHITECTURE_ARM;
  if (machine == "ia64") return PROCESSOR_ARCHITECTURE_IA64;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
    return PROCESSOR_ARCHITECTURE_INTEL;
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

UCHAR product_type() {
  const std::string type = config::setting("QEL_WINDOWS_PRODUCT_TYPE").value_or("workstation");
  if (type == "server") return VER_NT_SERVER;
  if (type == "dc") return VER_NT_DOMAIN_CONTROLLER;
  // Any other value of the setting also counts as a workstation.
  return VER_NT_WORKSTATION;
}

}  // namespace

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* info) {
  // The caller fills in the size beforehand, as it tells which of the two record layouts the
  // memory has.
  if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOEXW) &&
                          info->dwOSVersionInfoSize != 276))
    return static_cast<NTSTATUS>(0xC000000D);
  unsigned major = 10, minor = 0, build = 19045;
  if (auto configured = config::setting("QEL_WINDOWS_VERSION")) {
    unsigned a = 0, b = 0, c = 0;
    // The setting counts only when all three numbers parse: "10.0.22631" replaces the defaults,
    // while "10.0" parses two and leaves 10.0.19045 whole.
    if (std::sscanf(configured->c_str(), "%u.%u.%u", &a, &b, &c) == 3) major = a, minor = b, build = c;
  }
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->szCSDVersion[0] = u'\0';
  // A 276-byte record ends before these fields, so writing them there would overrun it.
  if (info->dwOSVersionInfoSize == sizeof(RTL_OSVERSIONINFOEXW)) {
    info->wServicePackMajor = 0;
    info->wServicePackMinor = 0;
    info->wSuiteMask = 0x100;  // VER_SUITE_SINGLEUSERTS, as a desktop reports
    info->wProductType = product_type();
    info->wReserved = 0;
  }
  return 0;
}

KUSER_SHARED_DATA GetUserSharedData() {
  std::string machine;
  if (auto configured = config::setting("QEL_NATIVE_MACHINE")) {
    machine = *configured;
  } else {
    utsname name{};
    // If uname fails, the name stays empty and the architecture comes out as unknown.
    if (::uname(&name) == 0) machine = name.machine;
  }
  return KUSER_SHARED_DATA{architecture_of(machine)};
}

}  // namespace qel::platform
