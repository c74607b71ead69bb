// The base of the settings test doubles: a module without stores of its own. No RPC connector,
// store paths or task properties (null), no read cache, and no generic accessors
// (SetGenericAccessor answers 50, not supported). Its defaults live in a defaults storage of its
// own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log/log_client.h"
#include "settings/module/settings_module_base.h"
#include "settings/storage/defaults_storage.h"

namespace qel::settings {

class StorelessSettingsModule : public SettingsModuleBase {
 public:
  using SettingsModuleBase::SettingsModuleBase;

  rpc::IPropertyRpcConnector* GetPropertyRpcConnector() override { return nullptr; }
  void ClearPropertyCache() override {}
  // Logs "Property cache stopped" on "settings"; there is nothing else to stop.
  void StopPropertyCache() override {
    log::Stream(log::level::info, QEL_LOG_SITE("settings", "B7D2E6A0")) << "Property cache stopped";
  }
  IStorePaths* GetStorePaths() override { return nullptr; }
  ITaskProperties* GetTaskProperties() override { return nullptr; }
  std::uint32_t SetGenericAccessor(std::wstring_view, AccessorFactory) override { return result_code::not_supported; }

 protected:
  std::uint32_t SetDefaultText(const PropertyPath& path, const std::wstring& text) override {
    return defaults_.Set(path, settings_lite::Value(text)) ? result_code::success : result_code::default_exists;
  }
  std::uint32_t RemoveDefaultOf(const PropertyPath& path) override {
    return defaults_.Remove(path) ? result_code::success : result_code::no_default;
  }

 private:
  settings_lite::DefaultsStorage defaults_;
};

}  // namespace qel::settings
