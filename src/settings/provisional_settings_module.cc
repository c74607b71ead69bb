// PROVISIONAL: goes when the settings module proper lands (see the header).
#include "settings/provisional_settings_module.h"

#include <mutex>

#include "lifetime/longevities.h"
#include "mi/module_wrapper.h"

namespace qel::settings::detail {
namespace {

std::mutex delegate_lock;
std::shared_ptr<ISettingsModule> installed_delegate;  // guarded by delegate_lock

// What the routing reports when no handler of the process answers a request.
[[noreturn]] void throw_request_not_processed() {
  throw exceptions::error(-1, "The request was not processed: no handler of the settings requests is registered");
}

}  // namespace

std::shared_ptr<ISettingsModule> ExchangeSettingsModuleDelegate(std::shared_ptr<ISettingsModule> delegate) {
  std::lock_guard guard(delegate_lock);
  return std::exchange(installed_delegate, std::move(delegate));
}

std::shared_ptr<ISettingsModule> AcquireSettingsModule() {
  using owner = mi::ModuleWrapper<ProvisionalSettingsModule, ISettingsModule, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::settings_module_owner>;
  return owner::Acquire();
}

// ---- The client-only module ----

ClientOnlySettingsModule::ClientOnlySettingsModule() : StorelessSettingsModule(ModeClientProcess) {
  EnableRpcMarshaling(true);  // as a client process starts, until the application turns it off
}

std::uint32_t ClientOnlySettingsModule::ReadProperty(const PropertyPath&, StringList&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadProperty(const PropertyPath&, std::wstring&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadProperty(const PropertyPath&, std::int64_t&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadProperty(const PropertyPath&, std::int32_t&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadProperty(const PropertyPath&, Blob&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, StringList&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::wstring&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int64_t&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int32_t&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, Blob&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteProperty(const PropertyPath&, const StringList&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteProperty(const PropertyPath&, const std::wstring&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteProperty(const PropertyPath&, std::int64_t) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteProperty(const PropertyPath&, std::int32_t) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteProperty(const PropertyPath&, const Blob&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const StringList&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const std::wstring&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int64_t) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const Blob&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::RemoveKnownStoreProperty(std::uint32_t, const wchar_t*, const wchar_t*) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::RemoveProperty(const PropertyPath&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::RemoveIniProperty(const wchar_t*, const wchar_t*, const wchar_t*) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ListProperties(const PropertyPath&, StringList&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadProviderProperty(const wchar_t*, const PropertyPath&, std::int32_t&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::ReadProviderProperty(const wchar_t*, const PropertyPath&, std::wstring&) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteProviderProperty(const wchar_t*, const PropertyPath&, std::int32_t) { throw_request_not_processed(); }

std::uint32_t ClientOnlySettingsModule::WriteProviderProperty(const wchar_t*, const PropertyPath&, const std::wstring&) { throw_request_not_processed(); }

bool ClientOnlySettingsModule::IsValuePresent(const PropertyPath&) { throw_request_not_processed(); }

// ---- The forwarding module ----

ProvisionalSettingsModule::ProvisionalSettingsModule() : client_(std::make_shared<ClientOnlySettingsModule>()) {}

ProvisionalSettingsModule::~ProvisionalSettingsModule() = default;

std::shared_ptr<ISettingsModule> ProvisionalSettingsModule::Target() const {
  std::lock_guard guard(delegate_lock);
  if (installed_delegate) return installed_delegate;
  return client_;
}

void ProvisionalSettingsModule::SetIntegrationMode(Mode mode) { Target()->SetIntegrationMode(mode); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const PropertyPath& path, StringList& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const PropertyPath& path, std::wstring& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const PropertyPath& path, wchar_t* buffer, std::size_t size) { return Target()->GetProperty(path, buffer, size); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const PropertyPath& path, std::int64_t& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const PropertyPath& path, std::int32_t& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const PropertyPath& path, bool& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const wchar_t* path, StringList& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const wchar_t* path, std::wstring& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const wchar_t* path, wchar_t* buffer, std::size_t size) { return Target()->GetProperty(path, buffer, size); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const wchar_t* path, std::int64_t& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const wchar_t* path, std::int32_t& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const wchar_t* path, bool& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, StringList& out) { return Target()->GetIniProperty(file, section, key, out); }
std::uint32_t ProvisionalSettingsModule::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::wstring& out) { return Target()->GetIniProperty(file, section, key, out); }
std::uint32_t ProvisionalSettingsModule::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* buffer, std::size_t size) { return Target()->GetIniProperty(file, section, key, buffer, size); }
std::uint32_t ProvisionalSettingsModule::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::int64_t& out) { return Target()->GetIniProperty(file, section, key, out); }
std::uint32_t ProvisionalSettingsModule::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::int32_t& out) { return Target()->GetIniProperty(file, section, key, out); }
StringList ProvisionalSettingsModule::GetPropertyOrDefault(const PropertyPath& path, const StringList& fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
std::wstring ProvisionalSettingsModule::GetPropertyOrDefault(const PropertyPath& path, const wchar_t* fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
std::int64_t ProvisionalSettingsModule::GetPropertyOrDefault(const PropertyPath& path, std::int64_t fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
std::int32_t ProvisionalSettingsModule::GetPropertyOrDefault(const PropertyPath& path, std::int32_t fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
StringList ProvisionalSettingsModule::GetPropertyOrDefault(const wchar_t* path, const StringList& fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
std::wstring ProvisionalSettingsModule::GetPropertyOrDefault(const wchar_t* path, const wchar_t* fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
std::int64_t ProvisionalSettingsModule::GetPropertyOrDefault(const wchar_t* path, std::int64_t fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
std::int32_t ProvisionalSettingsModule::GetPropertyOrDefault(const wchar_t* path, std::int32_t fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
bool ProvisionalSettingsModule::IsPropertyMissing(const wchar_t* path) { return Target()->IsPropertyMissing(path); }
std::uint32_t ProvisionalSettingsModule::SetDefault(const PropertyPath& path, const StringList& value) { return Target()->SetDefault(path, value); }
std::uint32_t ProvisionalSettingsModule::SetDefault(const PropertyPath& path, const std::wstring& value) { return Target()->SetDefault(path, value); }
std::uint32_t ProvisionalSettingsModule::SetDefault(const PropertyPath& path, std::int64_t value) { return Target()->SetDefault(path, value); }
std::uint32_t ProvisionalSettingsModule::SetDefault(const PropertyPath& path, std::int32_t value) { return Target()->SetDefault(path, value); }
std::uint32_t ProvisionalSettingsModule::SetDefault(const wchar_t* path, const StringList& value) { return Target()->SetDefault(path, value); }
std::uint32_t ProvisionalSettingsModule::SetDefault(const wchar_t* path, const std::wstring& value) { return Target()->SetDefault(path, value); }
std::uint32_t ProvisionalSettingsModule::SetDefault(const wchar_t* path, std::int64_t value) { return Target()->SetDefault(path, value); }
std::uint32_t ProvisionalSettingsModule::SetDefault(const wchar_t* path, std::int32_t value) { return Target()->SetDefault(path, value); }
std::uint32_t ProvisionalSettingsModule::RemoveDefault(const wchar_t* path) { return Target()->RemoveDefault(path); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const PropertyPath& path, const StringList& value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const PropertyPath& path, const std::wstring& value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const PropertyPath& path, std::int64_t value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const PropertyPath& path, std::int32_t value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const wchar_t* path, const StringList& value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const wchar_t* path, const std::wstring& value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const wchar_t* path, std::int64_t value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const wchar_t* path, std::int32_t value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, const StringList& value) { return Target()->SetIniProperty(file, section, key, value); }
std::uint32_t ProvisionalSettingsModule::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, const std::wstring& value) { return Target()->SetIniProperty(file, section, key, value); }
std::uint32_t ProvisionalSettingsModule::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::int64_t value) { return Target()->SetIniProperty(file, section, key, value); }
std::uint32_t ProvisionalSettingsModule::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, std::int32_t value) { return Target()->SetIniProperty(file, section, key, value); }
std::uint32_t ProvisionalSettingsModule::DeleteKnownStoreProperty(std::uint32_t known_store, const wchar_t* section, const wchar_t* key) { return Target()->DeleteKnownStoreProperty(known_store, section, key); }
std::uint32_t ProvisionalSettingsModule::DeleteProperty(const PropertyPath& path) { return Target()->DeleteProperty(path); }
std::uint32_t ProvisionalSettingsModule::DeleteProperty(const wchar_t* path) { return Target()->DeleteProperty(path); }
std::uint32_t ProvisionalSettingsModule::DeleteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) { return Target()->DeleteIniProperty(file, section, key); }
std::uint32_t ProvisionalSettingsModule::GetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t& out) { return Target()->GetProviderProperty(provider, path, out); }
std::uint32_t ProvisionalSettingsModule::GetProviderProperty(const wchar_t* provider, const wchar_t* path, wchar_t* buffer, std::size_t size) { return Target()->GetProviderProperty(provider, path, buffer, size); }
std::uint32_t ProvisionalSettingsModule::SetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t value) { return Target()->SetProviderProperty(provider, path, value); }
std::uint32_t ProvisionalSettingsModule::SetProviderProperty(const wchar_t* provider, const wchar_t* path, const wchar_t* value) { return Target()->SetProviderProperty(provider, path, value); }
std::uint32_t ProvisionalSettingsModule::EnumerateProperties(const PropertyPath& path, StringList& out) { return Target()->EnumerateProperties(path, out); }
rpc::IPropertyRpcConnector* ProvisionalSettingsModule::GetPropertyRpcConnector() { return Target()->GetPropertyRpcConnector(); }
void ProvisionalSettingsModule::EnableRpcMarshaling(bool enable) { Target()->EnableRpcMarshaling(enable); }
bool ProvisionalSettingsModule::IsRpcMarshalingEnabled() { return Target()->IsRpcMarshalingEnabled(); }
void ProvisionalSettingsModule::ClearPropertyCache() { Target()->ClearPropertyCache(); }
void ProvisionalSettingsModule::StopPropertyCache() { Target()->StopPropertyCache(); }
void ProvisionalSettingsModule::SetStoreAccessLogging(bool on) { Target()->SetStoreAccessLogging(on); }
boost::signals2::connection ProvisionalSettingsModule::WatchProperty(TextChangeCallback callback, const PropertyPath& path) { return Target()->WatchProperty(std::move(callback), path); }
boost::signals2::connection ProvisionalSettingsModule::WatchProperty(ValueChangeCallback callback, const PropertyPath& path) { return Target()->WatchProperty(std::move(callback), path); }
IStorePaths* ProvisionalSettingsModule::GetStorePaths() { return Target()->GetStorePaths(); }
ITaskProperties* ProvisionalSettingsModule::GetTaskProperties() { return Target()->GetTaskProperties(); }
std::uint32_t ProvisionalSettingsModule::SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) { return Target()->SetGenericAccessor(scheme, std::move(factory)); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const PropertyPath& path, Blob& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetProperty(const wchar_t* path, Blob& out) { return Target()->GetProperty(path, out); }
std::uint32_t ProvisionalSettingsModule::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, Blob& out) { return Target()->GetIniProperty(file, section, key, out); }
Blob ProvisionalSettingsModule::GetPropertyOrDefault(const PropertyPath& path, const Blob& fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
Blob ProvisionalSettingsModule::GetPropertyOrDefault(const wchar_t* path, const Blob& fallback) { return Target()->GetPropertyOrDefault(path, fallback); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const PropertyPath& path, const Blob& value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetProperty(const wchar_t* path, const Blob& value) { return Target()->SetProperty(path, value); }
std::uint32_t ProvisionalSettingsModule::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, const Blob& value) { return Target()->SetIniProperty(file, section, key, value); }
}  // namespace qel::settings::detail
