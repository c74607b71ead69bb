/*
 * Builds the text of a version mismatch error and the two lookups it relies on. One finds the file
 * name of the binary that contains an address, the other a readable name for a run-time type. Both
 * fall back instead of failing: an unknown file gives an empty string, and a type name that cannot
 * be demangled stays as it is.
 */
#include "mi/version_check.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "root/format.h"
#include "root/modules.h"

namespace qel {

WrongIfcVersion::WrongIfcVersion(const void* checker, const char* interface_name, std::uint32_t required,
                                 const void* implementation, const std::string& implementation_name,
                                 std::uint32_t reported)
    : text_(root::format(
          "Wrong interface version implemented.\n{}:\n\tInterface: {}\n\tVersion: {}\n{}:\n\tImplementation: "
          "{}\n\tVersion: {}",
          root::format("Module: {}\n", mi::detail::module_file_name_of(checker)), interface_name, required,
          root::format("Module: {}\n", mi::detail::module_file_name_of(implementation)), implementation_name,
          reported)) {}

}  // namespace qel

namespace qel::mi::detail {
namespace {

constexpr platform::DWORD kFirstNameBuffer = 256;
constexpr platform::DWORD kLargestNameBuffer = 65536;

}  // namespace

std::string module_file_name_of(const void* address) {
  const platform::HMODULE module = root::get_module_handle_from_address(address);
  if (module == nullptr) return {};
  // GetModuleFileNameA cuts a name that does not fit and returns the buffer size, so only a length
  // below the size proves the name complete. A 300-character name fills the 256 buffer, then fits
  // in 512.
  for (platform::DWORD size = kFirstNameBuffer; size <= kLargestNameBuffer; size *= 2) {
    std::string name(size, '\0');
    const platform::DWORD length = platform::GetModuleFileNameA(module, name.data(), size);
    if (length == 0) return {};
    if (length < size) {
      name.resize(length);
      return name;
    }
  }
  return {};
}

std::string runtime_type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free and not
  // delete.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

}  // namespace qel::mi::detail
