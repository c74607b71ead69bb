// PROVISIONAL: the settings module of this process until the settings module proper (with its
// stores, requests and notifications) lands; then this file goes, and with it the delegate slot
// below, which the test scope of settings/testing/settings_double.h uses meanwhile.
//
// The provisional module answers as a client process answers when no process serves the
// settings: every typed read, enumeration, write and delete fails with an error saying that the
// request was not processed (code -1, so 0xFFFFFFFF), logged on "settings"; a read with a
// default yields the caller's default. It runs in the client mode 10.
#pragma once

#include <memory>

#include "settings/settings_module_base.h"

namespace qel::settings::detail {

// PROVISIONAL. What a client module without a serving process answers.
class ClientOnlySettingsModule : public StorelessSettingsModule {
 public:
  ClientOnlySettingsModule();

 protected:
  std::uint32_t ReadProperty(const PropertyPath& path, StringList& out) override;
  std::uint32_t ReadProperty(const PropertyPath& path, std::wstring& out) override;
  std::uint32_t ReadProperty(const PropertyPath& path, std::int64_t& out) override;
  std::uint32_t ReadProperty(const PropertyPath& path, std::int32_t& out) override;
  std::uint32_t ReadProperty(const PropertyPath& path, Blob& out) override;
  std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                StringList& out) override;
  std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                std::wstring& out) override;
  std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                std::int64_t& out) override;
  std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                std::int32_t& out) override;
  std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, Blob& out) override;
  std::uint32_t WriteProperty(const PropertyPath& path, const StringList& value) override;
  std::uint32_t WriteProperty(const PropertyPath& path, const std::wstring& value) override;
  std::uint32_t WriteProperty(const PropertyPath& path, std::int64_t value) override;
  std::uint32_t WriteProperty(const PropertyPath& path, std::int32_t value) override;
  std::uint32_t WriteProperty(const PropertyPath& path, const Blob& value) override;
  std::uint32_t WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                 const StringList& value) override;
  std::uint32_t WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                 const std::wstring& value) override;
  std::uint32_t WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                 std::int64_t value) override;
  std::uint32_t WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                 const Blob& value) override;
  std::uint32_t RemoveKnownStoreProperty(std::uint32_t known_store, const wchar_t* section,
                                         const wchar_t* key) override;
  std::uint32_t RemoveProperty(const PropertyPath& path) override;
  std::uint32_t RemoveIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) override;
  std::uint32_t ListProperties(const PropertyPath& path, StringList& out) override;
  std::uint32_t ReadProviderProperty(const wchar_t* provider, const PropertyPath& path, std::int32_t& out) override;
  std::uint32_t ReadProviderProperty(const wchar_t* provider, const PropertyPath& path, std::wstring& out) override;
  std::uint32_t WriteProviderProperty(const wchar_t* provider, const PropertyPath& path, std::int32_t value) override;
  std::uint32_t WriteProviderProperty(const wchar_t* provider, const PropertyPath& path,
                                      const std::wstring& value) override;
  bool IsValuePresent(const PropertyPath& path) override;
};

// PROVISIONAL. The module the accessor hands out: every operation goes to the installed
// delegate, or to its own client-only module while none is installed.
class ProvisionalSettingsModule : public mi::Module<ISettingsModule> {
 public:
  ProvisionalSettingsModule();
  ~ProvisionalSettingsModule() override;
  ProvisionalSettingsModule(const ProvisionalSettingsModule&) = delete;
  ProvisionalSettingsModule& operator=(const ProvisionalSettingsModule&) = delete;

  void SetIntegrationMode(Mode mode) override;
  std::uint32_t GetProperty(const PropertyPath& path, StringList& out) override;
  std::uint32_t GetProperty(const PropertyPath& path, std::wstring& out) override;
  std::uint32_t GetProperty(const PropertyPath& path, wchar_t* buffer, std::size_t size) override;
  std::uint32_t GetProperty(const PropertyPath& path, std::int64_t& out) override;
  std::uint32_t GetProperty(const PropertyPath& path, std::int32_t& out) override;
  std::uint32_t GetProperty(const PropertyPath& path, bool& out) override;
  std::uint32_t GetProperty(const wchar_t* path, StringList& out) override;
  std::uint32_t GetProperty(const wchar_t* path, std::wstring& out) override;
  std::uint32_t GetProperty(const wchar_t* path, wchar_t* buffer, std::size_t size) override;
  std::uint32_t GetProperty(const wchar_t* path, std::int64_t& out) override;
  std::uint32_t GetProperty(const wchar_t* path, std::int32_t& out) override;
  std::uint32_t GetProperty(const wchar_t* path, bool& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, StringList& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::wstring& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* buffer, std::size_t size) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::int64_t& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::int32_t& out) override;
  StringList GetPropertyOrDefault(const PropertyPath& path, const StringList& fallback) override;
  std::wstring GetPropertyOrDefault(const PropertyPath& path, const wchar_t* fallback) override;
  std::int64_t GetPropertyOrDefault(const PropertyPath& path, std::int64_t fallback) override;
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int32_t fallback) override;
  StringList GetPropertyOrDefault(const wchar_t* path, const StringList& fallback) override;
  std::wstring GetPropertyOrDefault(const wchar_t* path, const wchar_t* fallback) override;
  std::int64_t GetPropertyOrDefault(const wchar_t* path, std::int64_t fallback) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int32_t fallback) override;
  bool IsPropertyMissing(const wchar_t* path) override;
  std::uint32_t SetDefault(const PropertyPath& path, const StringList& value) override;
  std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& value) override;
  std::uint32_t SetDefault(const PropertyPath& path, std::int64_t value) override;
  std::uint32_t SetDefault(const PropertyPath& path, std::int32_t value) override;
  std::uint32_t SetDefault(const wchar_t* path, const StringList& value) override;
  std::uint32_t SetDefault(const wchar_t* path, const std::wstring& value) override;
  std::uint32_t SetDefault(const wchar_t* path, std::int64_t value) override;
  std::uint32_t SetDefault(const wchar_t* path, std::int32_t value) override;
  std::uint32_t RemoveDefault(const wchar_t* path) override;
  std::uint32_t SetProperty(const PropertyPath& path, const StringList& value) override;
  std::uint32_t SetProperty(const PropertyPath& path, const std::wstring& value) override;
  std::uint32_t SetProperty(const PropertyPath& path, std::int64_t value) override;
  std::uint32_t SetProperty(const PropertyPath& path, std::int32_t value) override;
  std::uint32_t SetProperty(const wchar_t* path, const StringList& value) override;
  std::uint32_t SetProperty(const wchar_t* path, const std::wstring& value) override;
  std::uint32_t SetProperty(const wchar_t* path, std::int64_t value) override;
  std::uint32_t SetProperty(const wchar_t* path, std::int32_t value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, const StringList& value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, const std::wstring& value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::int64_t value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::int32_t value) override;
  std::uint32_t DeleteKnownStoreProperty(std::uint32_t known_store, const wchar_t* section, const wchar_t* key) override;
  std::uint32_t DeleteProperty(const PropertyPath& path) override;
  std::uint32_t DeleteProperty(const wchar_t* path) override;
  std::uint32_t DeleteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) override;
  std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t& out) override;
  std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, wchar_t* buffer, std::size_t size) override;
  std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t value) override;
  std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path, const wchar_t* value) override;
  std::uint32_t EnumerateProperties(const PropertyPath& path, StringList& out) override;
  rpc::IPropertyRpcConnector* GetPropertyRpcConnector() override;
  void EnableRpcMarshaling(bool enable) override;
  bool IsRpcMarshalingEnabled() override;
  void ClearPropertyCache() override;
  void StopPropertyCache() override;
  void SetStoreAccessLogging(bool on) override;
  boost::signals2::connection WatchProperty(TextChangeCallback callback, const PropertyPath& path) override;
  boost::signals2::connection WatchProperty(ValueChangeCallback callback, const PropertyPath& path) override;
  IStorePaths* GetStorePaths() override;
  ITaskProperties* GetTaskProperties() override;
  std::uint32_t SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) override;
  std::uint32_t GetProperty(const PropertyPath& path, Blob& out) override;
  std::uint32_t GetProperty(const wchar_t* path, Blob& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, Blob& out) override;
  Blob GetPropertyOrDefault(const PropertyPath& path, const Blob& fallback) override;
  Blob GetPropertyOrDefault(const wchar_t* path, const Blob& fallback) override;
  std::uint32_t SetProperty(const PropertyPath& path, const Blob& value) override;
  std::uint32_t SetProperty(const wchar_t* path, const Blob& value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, const Blob& value) override;
 private:
  std::shared_ptr<ISettingsModule> Target() const;

  std::shared_ptr<ClientOnlySettingsModule> client_;
};

// PROVISIONAL. Installs the module to which the accessor's module forwards every operation
// (null: none) and returns the one installed before.
std::shared_ptr<ISettingsModule> ExchangeSettingsModuleDelegate(std::shared_ptr<ISettingsModule> delegate);

}  // namespace qel::settings::detail
