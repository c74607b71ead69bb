// The version check that each getter makes once per process, and its error.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include "mi/interfaces.h"

namespace qel {

class WrongIfcVersion : public std::exception {
 public:
  // checker/implementation: addresses inside the binaries that check and implement.
  WrongIfcVersion(const void* checker, const char* interface_name, std::uint32_t required, const void* implementation,
                  const std::string& implementation_name, std::uint32_t reported);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace qel

namespace qel::mi {
namespace detail {

// The file of the binary that contains the address, in the narrow code page; empty when the
// lookup fails or the name is longer than 65536 characters.
std::string module_file_name_of(const void* address);
// The readable run-time type name of an object.
std::string runtime_type_name(const std::type_info& type);

inline constexpr const char* exportable_version_check_name = "qel::IVersionCheck<qel::mi::IExportable>";
inline constexpr const char* interface_base_name = "qel::InterfaceBase";
inline constexpr const char* module_version_check_name = "qel::IVersionCheck<qel::mi::IModule>";
inline constexpr const char* module_interface_base_name = "qel::ModuleInterfaceBase";

template <typename I>
void require_version(const I& object, const char* name, std::uint32_t required, std::uint32_t reported,
                     const void* implementation) {
  if (reported == required) return;
  throw WrongIfcVersion(this_binary_address(), name, required, implementation, runtime_type_name(typeid(object)),
                        reported);
}

}  // namespace detail

// Checks the bases and then the interface's own version against interface_identity<I>;
// throws qel::WrongIfcVersion on the first mismatch.
template <typename I>
void CheckInterfaceVersion(const I& object) {
  using identity = interface_identity<I>;
  if constexpr (std::is_base_of_v<IModule, I>) {
    const void* where = object.ModuleImplementationAddress();
    detail::require_version(object, detail::module_version_check_name, 1, object.ModuleVersionCheckVersion(), where);
    detail::require_version(object, detail::module_interface_base_name, 3, object.ModuleInterfaceBaseVersion(), where);
    detail::require_version(object, identity::name, identity::version, object.InterfaceVersion(interface_tag<I>{}),
                            where);
  } else {
    const void* where = object.ImplementationAddress();
    detail::require_version(object, detail::exportable_version_check_name, 1, object.VersionCheckVersion(), where);
    detail::require_version(object, detail::interface_base_name, 2, object.InterfaceBaseVersion(), where);
    detail::require_version(object, identity::name, identity::version, object.InterfaceVersion(interface_tag<I>{}),
                            where);
  }
}

// The checked flag of a getter: two threads may both check; the result is the same. A
// mismatch leaves it unset, so the next call checks again.
template <typename I>
void CheckInterfaceVersionOnce(const I& object, std::atomic<bool>& checked) {
  if (checked.load(std::memory_order_relaxed)) return;
  CheckInterfaceVersion(object);
  checked.store(true, std::memory_order_relaxed);
}

}  // namespace qel::mi
