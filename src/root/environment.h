// Facts about the running Windows (as the platform layer reports it), executable images and
// environment variables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/winternl.h"

namespace qel::environment {

enum class platform : std::uint32_t { x86 = 1, x64 = 2, ia64 = 3, arm = 4, arm64 = 5 };

// "x86", "x64", "ia64", "arm", "arm64"; another value throws error "Unable to translate
// platform name ({})!".
std::wstring platform_name(platform value);

// The platform a PE image's file header names. Errors: the open's code, 193 for a file that is
// not a PE image, 1630 for an unknown machine.
platform get_image_platform(const std::wstring& path);

// Image machine to platform; 1630 "Unable to convert image machine ({}) to platform
// enumeration!" for any other value.
platform platform_from_image_machine(std::uint16_t machine);

class os_version {
 public:
  struct detail_record;
  // Computed once per process; fatal 0xC0000005 "Singleton already destroyed" after teardown.
  static std::shared_ptr<const detail_record> instance();
};

struct os_version::detail_record {
  qel::platform::RTL_OSVERSIONINFOEXW version;
  platform machine_platform;
  std::uint32_t product_type;
};

namespace detail {
// The record as the Part's name has it; the alias keeps callers readable.
using os_version_private = os_version::detail_record;
// Builds a fresh record (no caching): what instance() publishes.
std::shared_ptr<const os_version_private> build_os_version();
}  // namespace detail

// The variable's value; error with GetLastError() (203 when missing) and "Unable to retrieve
// environment variable '{}'!".
std::wstring get_environment_variable(const wchar_t* name);

}  // namespace qel::environment

template <>
struct fmt::formatter<qel::environment::platform> : fmt::formatter<std::uint32_t> {
  auto format(qel::environment::platform value, format_context& ctx) const {
    return fmt::formatter<std::uint32_t>::format(static_cast<std::uint32_t>(value), ctx);
  }
};
