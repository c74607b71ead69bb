// Facts about the running Windows (as the platform layer reports it), executable images and
// environment variables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "root/format.h"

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
  struct detail {
    // The version record, shared read-only.
    struct os_version_private {
      qel::platform::RTL_OSVERSIONINFOEXW version;  // as RtlGetVersion fills it (size 284)
      environment::platform platform;               // of the machine
      std::uint32_t product_type;                    // GetProductInfo's answer; 0 before 6.0
    };
  };
  // Built on the first call (again after a failed build); fatal 0xC0000005 "Singleton already
  // destroyed" after the at-exit teardown.
  static std::shared_ptr<const detail::os_version_private> instance();
};

namespace detail {
// Builds a fresh record without caching: what instance() publishes. Errors: "GetModuleHandleW
// ({})", "GetProcAddress ({})" and 1630 for an unknown processor architecture.
std::shared_ptr<const os_version::detail::os_version_private> build_os_version();
// The at-exit teardown of the record; afterwards instance() fails with fatal.
void destroy_os_version();
}  // namespace detail

// The variable's value; error with GetLastError() (203 when missing) and "Unable to retrieve
// environment variable '{}'!".
std::wstring get_environment_variable(const wchar_t* name);

}  // namespace qel::environment

// Formatted as its number with the ordinary integer format.
template <>
struct fmt::formatter<qel::environment::platform> : fmt::formatter<std::uint32_t> {
  constexpr auto parse(format_parse_context& ctx) {
    return qel::root::detail::require_closing_brace(ctx, fmt::formatter<std::uint32_t>::parse(ctx));
  }
  auto format(qel::environment::platform value, format_context& ctx) const {
    return fmt::formatter<std::uint32_t>::format(static_cast<std::uint32_t>(value), ctx);
  }
};
