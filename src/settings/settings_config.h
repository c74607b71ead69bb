// The process-wide configuration of the settings service: the folders of the ini and defaults
// stores and the product plug-in functions. Every module of a process may carry its own copy
// of this code, so the values live in process storage under fixed names, guarded by one
// process-wide lock that is itself kept there ("qel::settings::SettingsConfig::Lock").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel_test_hooks.h"

namespace qel::threading {
class critical_section;
}

namespace qel::settings {

// Filled by the plug-in's load function; its fields belong to the plug-in and to the settings
// module that uses it. All zero before the load function runs.
struct ProductPluginRecord {
  void* fields[3] = {nullptr, nullptr, nullptr};
};

using ProductPluginLoadFunction = void (*)(ProductPluginRecord*);
using ProductPluginUnloadFunction = void (*)();

// A snapshot: load it, change it, write it back.
class SettingsConfig {
 public:
  // Empty members; makes sure the process-wide lock exists.
  SettingsConfig();
  ~SettingsConfig();
  SettingsConfig(const SettingsConfig&) = default;
  SettingsConfig& operator=(const SettingsConfig&) = default;

  // Flag 1: the two store folders (an absent entry gives an empty folder); flag 2: the plug-in
  // function lists of this module and the current functions. Other bits are ignored.
  // std::invalid_argument "invalid hex_char_value<wchar_t>" for a list piece with a character
  // that is not a hexadecimal digit; std::bad_cast when an entry holds another type.
  static SettingsConfig Load(std::uint32_t flags);
  // Writes copies of both folders (an empty one as an empty text), releasing the texts they
  // replace. The plug-in entries are never written.
  void StorePaths() const;

  static constexpr std::uint32_t kStorePaths = 1;
  static constexpr std::uint32_t kPluginFunctions = 2;

  std::wstring StorePathIni;                                // folder of the user-settings ini stores
  std::wstring StorePathDef;                                // folder of the defaults (".def") stores
  ProductPluginLoadFunction ProductPluginLoadFn = nullptr;  // the last of the list
  std::vector<ProductPluginLoadFunction> ProductPluginLoadFnList;
  ProductPluginUnloadFunction ProductPluginUnloadFn = nullptr;  // the last of the list
  std::vector<ProductPluginUnloadFunction> ProductPluginUnloadFnList;
};

// Owns the plug-in record of a loaded product plug-in; empty when none is loaded. Destroying a
// non-empty holder calls the unload function registered at that time.
class ProductPluginHolder {
 public:
  ProductPluginHolder() = default;
  ProductPluginHolder(ProductPluginHolder&&) noexcept = default;
  ProductPluginHolder& operator=(ProductPluginHolder&& other) noexcept;
  ~ProductPluginHolder();

  explicit operator bool() const { return record_ != nullptr; }
  ProductPluginRecord* get() const { return record_.get(); }
  void reset(std::unique_ptr<ProductPluginRecord> record);

 private:
  void unload() noexcept;

  std::unique_ptr<ProductPluginRecord> record_;
};

// Loads this module's product plug-in: when a load function is registered, a zeroed record is
// filled by it. A qel::exceptions::error from the load function is logged on "settings" and
// leaves the holder empty; other exceptions pass to the caller.
ProductPluginHolder LoadProductPlugin();

namespace detail {
// "_" and 16 lowercase hexadecimal digits: the bytes of this module's handle in memory order.
const std::string& ModuleKeySuffix();
// The lock this module uses, creating and publishing it on first use.
threading::critical_section& ConfigLock();
#if QEL_TEST_HOOKS
// Tests only: forgets this module's cached lock pointer (the lock stays in process storage),
// as if another module asked for it the first time.
void ForgetCachedConfigLockForTesting();
// Tests only: how many locks this module created, published or not.
std::uint32_t CreatedConfigLocksForTesting();
// Tests only: what a module that found no lock does next (as when another one published its
// lock just after this one looked): creates one and publishes it unless one is stored; the lock
// it ends with.
threading::critical_section* CreateConfigLockForTesting();
#endif  // QEL_TEST_HOOKS
}  // namespace detail

}  // namespace qel::settings
