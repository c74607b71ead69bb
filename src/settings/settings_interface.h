// The settings interface: the module interface through which every component of a process
// reads, writes, deletes, enumerates and watches settings. Property operations return
// Windows-style codes and never throw; SetIntegrationMode, EnableRpcMarshaling, WatchProperty,
// the default operations and the member accessors pass their exceptions to the caller.
#pragma once

#include <boost/signals2/connection.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mi/interfaces.h"
#include "mi/module_interface.h"
#include "mi/module_lifetime.h"
#include "settings/module/integration_mode.h"
#include "settings/paths/property_path.h"

namespace qel::settings_lite {
// Declared only, because this header names the type just by reference in ValueChangeCallback. A
// source file that builds or reads a value must include the full definition itself.
class Value;
}

namespace qel::settings_accessor {
// An incomplete type is enough here, since AccessorFactory only returns a shared_ptr to it; code
// that creates an accessor needs the complete class. The factory for the scheme "mem" in
// SettingsModule shows the contract: it ignores the store name it is given and makes a new
// accessor on each call.
class AccessorBase;
}

namespace qel::settings {

namespace rpc {
// Reached as a raw pointer from GetPropertyRpcConnector. SettingsModule answers with null there,
// so a caller has to test the pointer before using it.
class IPropertyRpcConnector;
}
// GetStorePaths returns a raw pointer that the caller does not own. In SettingsModule it points to
// a member of the module, so it must not be deleted and is valid only as long as the module lives.
class IStorePaths;
// SettingsModule returns null from GetTaskProperties, so here too the pointer has to be tested
// before use.
class ITaskProperties;

// Result codes of the property operations (Windows error numbers).
namespace result_code {
// The only code on which a client read in SettingsModule assigns the caller's output. With any
// other status the reply's value is dropped and the output keeps what it held before, so
// initialise it or check the code.
inline constexpr std::uint32_t success = 0;
// This is the Windows path-not-found number, not file-not-found, which is 2; a caller that tests
// for 2 misses it. It also differs from no_default.
inline constexpr std::uint32_t not_found = 3;  // the property has no value
// Not zero, so a plain test against success treats it as a failure. If a reply to a client read
// carries 3567, SettingsModule::ReadTyped returns 3567 and leaves the output unassigned, even
// though the code speaks of a default.
inline constexpr std::uint32_t from_built_in_defaults = 3567;
// Windows describes error 10 as an incorrect environment, so the system's message text for this
// code does not explain the refusal. The bit belongs to the mode that SetIntegrationMode sets.
inline constexpr std::uint32_t not_allowed = 10;  // provider property while mode bit 8 is clear
// Shares its number with the Windows invalid-data error, so a log that prints the system text will
// speak of bad data rather than of a store type.
inline constexpr std::uint32_t unknown_store_type = 13;
// The Windows invalid-parameter number. A malformed property path has its own code, invalid_path,
// so the two can be told apart.
inline constexpr std::uint32_t invalid_argument = 87;
// SettingsModule returns this from its write, remove, list and provider operations without looking
// at the arguments, so here the code says nothing about whether the path was valid or the property
// exists.
inline constexpr std::uint32_t not_supported = 50;  // an operation this module does not offer
// Concerns the overloads that fill a caller buffer. Their size counts characters, not bytes: a
// wchar_t buffer of 64 elements is passed as 64, although it takes 128 bytes on Windows. Passing
// sizeof would claim twice the room there is and let a write run past the end.
inline constexpr std::uint32_t buffer_too_small = 122;
// The Windows already-exists number. SetDefault and RemoveDefault report through the same codes as
// the property operations, so this one and no_default are told apart from not_found by number
// alone.
inline constexpr std::uint32_t default_exists = 183;
// The Windows element-not-found number, distinct from not_found above: 1168 speaks of a missing
// default, 3 of a property without a value. Code that handles both cases has to test for both.
inline constexpr std::uint32_t no_default = 1168;
// In a client read the path's text is taken before the payload types are registered and the
// request is sent, so an invalid path ends the read with this code and no traffic.
inline constexpr std::uint32_t invalid_path = 4317;
// All 32 bits are set, so the code reads as -1 when stored in a signed 32-bit integer, and a test
// such as "greater than zero" then misses it. Compare it unsigned. SettingsModule also returns it
// without any exception: for raw ini reads, and for property reads when the mode lacks ModeClient
// or has ModeLocalStores.
inline constexpr std::uint32_t unexpected = 0xFFFFFFFF;  // an exception without a code
}  // namespace result_code

using StringList = std::vector<std::wstring>;
using Blob = std::vector<std::uint8_t>;
// Creates the accessor of one store of a scheme, given the store's name.
using AccessorFactory = std::function<std::shared_ptr<settings_accessor::AccessorBase>(std::wstring_view)>;
// Called with the text of a changed path.
using TextChangeCallback = std::function<void(std::wstring)>;
// Called with a changed path and its new value.
using ValueChangeCallback = std::function<void(const PropertyPath&, const settings_lite::Value&)>;

// The operations in slot order; the comments number them. A "path text" is a NUL-terminated
// property path, an "ini location" the file path, section and key of a raw ini file, a
// "caller buffer" a wchar_t buffer and its size in characters.
class ISettingsModule : public ModuleInterfaceBase {
 public:
  // The tag argument carries no data; it selects the overload by interface type. Unlike the
  // operations below it has a body, so an implementation need not supply it. Callers reach the
  // operations through the virtual table, so adding, removing or reordering them changes the
  // layout, and every binary that uses the interface must then be rebuilt with the same header.
  // SetProperty has no bool overload: a bool argument is promoted and lands in the std::int32_t
  // one, so true is written as 1.
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<ISettingsModule>) const { return 1; }

  /* 0 */ virtual void SetIntegrationMode(Mode mode) = 0;
  /* 1 */ virtual std::uint32_t GetProperty(const PropertyPath& path, StringList& out) = 0;
  /* 2 */ virtual std::uint32_t GetProperty(const PropertyPath& path, std::wstring& out) = 0;
  /* 3 */ virtual std::uint32_t GetProperty(const PropertyPath& path, wchar_t* buffer, std::size_t size) = 0;
  /* 4 */ virtual std::uint32_t GetProperty(const PropertyPath& path, std::int64_t& out) = 0;
  /* 5 */ virtual std::uint32_t GetProperty(const PropertyPath& path, std::int32_t& out) = 0;
  /* 6 */ virtual std::uint32_t GetProperty(const PropertyPath& path, bool& out) = 0;
  /* 7 */ virtual std::uint32_t GetProperty(const wchar_t* path, StringList& out) = 0;
  /* 8 */ virtual std::uint32_t GetProperty(const wchar_t* path, std::wstring& out) = 0;
  /* 9 */ virtual std::uint32_t GetProperty(const wchar_t* path, wchar_t* buffer, std::size_t size) = 0;
  /* 10 */ virtual std::uint32_t GetProperty(const wchar_t* path, std::int64_t& out) = 0;
  /* 11 */ virtual std::uint32_t GetProperty(const wchar_t* path, std::int32_t& out) = 0;
  /* 12 */ virtual std::uint32_t GetProperty(const wchar_t* path, bool& out) = 0;
  /* 13 */ virtual std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                StringList& out) = 0;
  /* 14 */ virtual std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                std::wstring& out) = 0;
  /* 15 */ virtual std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                wchar_t* buffer, std::size_t size) = 0;
  /* 16 */ virtual std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                std::int64_t& out) = 0;
  /* 17 */ virtual std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                std::int32_t& out) = 0;
  /* 18 */ virtual StringList GetPropertyOrDefault(const PropertyPath& path, const StringList& fallback) = 0;
  /* 19 */ virtual std::wstring GetPropertyOrDefault(const PropertyPath& path, const wchar_t* fallback) = 0;
  /* 20 */ virtual std::int64_t GetPropertyOrDefault(const PropertyPath& path, std::int64_t fallback) = 0;
  /* 21 */ virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int32_t fallback) = 0;
  /* 22 */ virtual StringList GetPropertyOrDefault(const wchar_t* path, const StringList& fallback) = 0;
  /* 23 */ virtual std::wstring GetPropertyOrDefault(const wchar_t* path, const wchar_t* fallback) = 0;
  /* 24 */ virtual std::int64_t GetPropertyOrDefault(const wchar_t* path, std::int64_t fallback) = 0;
  /* 25 */ virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int32_t fallback) = 0;
  /* 26 */ virtual bool IsPropertyMissing(const wchar_t* path) = 0;
  /* 27 */ virtual std::uint32_t SetDefault(const PropertyPath& path, const StringList& value) = 0;
  /* 28 */ virtual std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& value) = 0;
  /* 29 */ virtual std::uint32_t SetDefault(const PropertyPath& path, std::int64_t value) = 0;
  /* 30 */ virtual std::uint32_t SetDefault(const PropertyPath& path, std::int32_t value) = 0;
  /* 31 */ virtual std::uint32_t SetDefault(const wchar_t* path, const StringList& value) = 0;
  /* 32 */ virtual std::uint32_t SetDefault(const wchar_t* path, const std::wstring& value) = 0;
  /* 33 */ virtual std::uint32_t SetDefault(const wchar_t* path, std::int64_t value) = 0;
  /* 34 */ virtual std::uint32_t SetDefault(const wchar_t* path, std::int32_t value) = 0;
  /* 35 */ virtual std::uint32_t RemoveDefault(const wchar_t* path) = 0;
  /* 36 */ virtual std::uint32_t SetProperty(const PropertyPath& path, const StringList& value) = 0;
  /* 37 */ virtual std::uint32_t SetProperty(const PropertyPath& path, const std::wstring& value) = 0;
  /* 38 */ virtual std::uint32_t SetProperty(const PropertyPath& path, std::int64_t value) = 0;
  /* 39 */ virtual std::uint32_t SetProperty(const PropertyPath& path, std::int32_t value) = 0;
  /* 40 */ virtual std::uint32_t SetProperty(const wchar_t* path, const StringList& value) = 0;
  /* 41 */ virtual std::uint32_t SetProperty(const wchar_t* path, const std::wstring& value) = 0;
  /* 42 */ virtual std::uint32_t SetProperty(const wchar_t* path, std::int64_t value) = 0;
  /* 43 */ virtual std::uint32_t SetProperty(const wchar_t* path, std::int32_t value) = 0;
  /* 44 */ virtual std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                const StringList& value) = 0;
  /* 45 */ virtual std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                const std::wstring& value) = 0;
  /* 46 */ virtual std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                std::int64_t value) = 0;
  /* 47 */ virtual std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                std::int32_t value) = 0;
  /* 48 */ virtual std::uint32_t DeleteKnownStoreProperty(std::uint32_t known_store, const wchar_t* section,
                                                          const wchar_t* key) = 0;
  /* 49 */ virtual std::uint32_t DeleteProperty(const PropertyPath& path) = 0;
  /* 50 */ virtual std::uint32_t DeleteProperty(const wchar_t* path) = 0;
  /* 51 */ virtual std::uint32_t DeleteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) = 0;
  /* 52 */ virtual std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path,
                                                     std::int32_t& out) = 0;
  /* 53 */ virtual std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, wchar_t* buffer,
                                                     std::size_t size) = 0;
  /* 54 */ virtual std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path,
                                                     std::int32_t value) = 0;
  /* 55 */ virtual std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path,
                                                     const wchar_t* value) = 0;
  /* 56 */ virtual std::uint32_t EnumerateProperties(const PropertyPath& path, StringList& out) = 0;
  /* 57 */ virtual rpc::IPropertyRpcConnector* GetPropertyRpcConnector() = 0;
  /* 58 */ virtual void EnableRpcMarshaling(bool enable) = 0;
  /* 59 */ virtual bool IsRpcMarshalingEnabled() = 0;
  /* 60 */ virtual void ClearPropertyCache() = 0;
  /* 61 */ virtual void StopPropertyCache() = 0;
  /* 62 */ virtual void SetStoreAccessLogging(bool on) = 0;
  /* 63 */ virtual boost::signals2::connection WatchProperty(TextChangeCallback callback, const PropertyPath& path) = 0;
  /* 64 */ virtual boost::signals2::connection WatchProperty(ValueChangeCallback callback,
                                                             const PropertyPath& path) = 0;
  /* 65 */ virtual IStorePaths* GetStorePaths() = 0;
  /* 66 */ virtual ITaskProperties* GetTaskProperties() = 0;
  /* 67 */ virtual std::uint32_t SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) = 0;
  /* 68 */ virtual std::uint32_t GetProperty(const PropertyPath& path, Blob& out) = 0;
  /* 69 */ virtual std::uint32_t GetProperty(const wchar_t* path, Blob& out) = 0;
  /* 70 */ virtual std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                Blob& out) = 0;
  /* 71 */ virtual Blob GetPropertyOrDefault(const PropertyPath& path, const Blob& fallback) = 0;
  /* 72 */ virtual Blob GetPropertyOrDefault(const wchar_t* path, const Blob& fallback) = 0;
  /* 73 */ virtual std::uint32_t SetProperty(const PropertyPath& path, const Blob& value) = 0;
  /* 74 */ virtual std::uint32_t SetProperty(const wchar_t* path, const Blob& value) = 0;
  /* 75 */ virtual std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                const Blob& value) = 0;

 protected:
  // Destroyed through qel::mi::IModule only.
  ~ISettingsModule() override = default;
};

namespace detail {
using PropertyLibraryDescriptor = mi::named_library<"qelProperty.dll">;
// The module held by its owner (longevity 201014), created on first use.
std::shared_ptr<ISettingsModule> AcquireSettingsModule();
}  // namespace detail

// The accessor through which every user of the process reaches the settings module.
using SettingsModuleInterface =
    mi::registry_module_interface<ISettingsModule, &detail::AcquireSettingsModule, detail::PropertyLibraryDescriptor>;

}  // namespace qel::settings

// Stands at global scope, hence the fully qualified name, and after the class it refers to. The 1
// is the number InterfaceVersion returns; nothing in this header ties the two together, so a new
// version has to be entered in both places.
QEL_INTERFACE_IDENTITY(qel::settings::ISettingsModule, 1);
