// What the defaults and the store paths need of the settings module that owns them. The module
// implements it; tests use a test owner.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace qel::settings_lite {
class SettingsLite;
}

namespace qel::settings {

class IPathResolver;
class PropertyCache;

// Path text -> default text, as a product plug-in's defaults provider returns them.
using PluginDefaults = std::unordered_map<std::wstring, std::wstring>;

class IDefaultsOwner {
 public:
  virtual settings_lite::SettingsLite& GetFrontEnd() = 0;
  // The product plug-in's defaults, or null when no plug-in with a provider is registered.
  virtual std::shared_ptr<const PluginDefaults> GetPluginDefaults() = 0;
  // Calls `use` with the read cache (null when the module keeps none) while holding the lock
  // of the module's cache pointer shared.
  virtual void WithReadCache(const std::function<void(PropertyCache*)>& use) = 0;
  // The product plug-in's path resolver, made by its factory; null when no plug-in with a
  // factory is registered.
  virtual std::unique_ptr<IPathResolver> MakePathResolver() = 0;

 protected:
  ~IDefaultsOwner() = default;
};

}  // namespace qel::settings
