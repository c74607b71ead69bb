#include "settings/settings_module.h"

#include <atomic>
#include <utility>

#include "event_routing/client.h"
#include "log/log_client.h"
#include "platform/libloaderapi.h"
#include "settings/settings_request_data.h"
#include "settings/storage/map_accessor.h"

namespace qel::settings {
namespace {

// -1 while unknown, then 0 or 1.
std::atomic<int> inside_service{-1};

}  // namespace

namespace detail {

bool IsRunningInsideService() {
  const int known = inside_service.load(std::memory_order_acquire);
  if (known >= 0) return known != 0;
  const platform::HMODULE main_executable = platform::GetModuleHandleW(nullptr);
  if (main_executable == nullptr) return false;
  const bool found = platform::GetProcAddress(main_executable, "IsRunningInsideBexalService") != nullptr;
  inside_service.store(found ? 1 : 0, std::memory_order_release);
  return found;
}

}  // namespace detail

SettingsModule::SettingsModule()
    : SettingsModuleBase(ModeClientProcess),
      product_plugin_(LoadProductPlugin()),
      store_paths_(*this),
      defaults_map_(*this) {
  defaults_map_.FillBuiltInDefaults();
  // PROVISIONAL: the store server, the dispatcher, the task properties, the service proxy holder
  // and the RPC connector come with the store server.
  store_paths_.SetSecondaryStore(StoreType::Defaults, L"config");
  const bool inside = detail::IsRunningInsideService();
  SetIntegrationMode(inside ? ModeService : ModeClientProcess);
  EnableRpcMarshaling(!inside);
  SetStoreAccessLogging(false);
  front_end_.SetGenericAccessor(L"mem", [](std::wstring_view) -> std::shared_ptr<settings_accessor::AccessorBase> {
    return std::make_shared<settings_accessor::MapAccessor>();
  });
  store_changes_ =
      front_end_.Subscribe([this](settings_accessor::ChangeType type, const settings_lite::PropertyPath& path,
                                  const settings_lite::Value& value) { OnPropertyChanged(type, path, value); },
                           PropertyPath());
}

SettingsModule::~SettingsModule() { store_changes_.reset(); }

void SettingsModule::SetIntegrationMode(Mode mode) {
  SettingsModuleBase::SetIntegrationMode(mode);
  if (mode & ModeClient) {
    // PROVISIONAL: the change handlers ("app.settings.PropertyChanged", the typed change events,
    // "app.settings.ServerReady") are registered with the change notifications.
    if (mode & ModeLocalStores) {
      front_end_.storages().disableNotifying();
      front_end_.storages().stopWatching(1);
    }
  }
  // PROVISIONAL: the dispatcher's request handlers and read cache (bits 1 and 4), and the
  // endpoint-initialized and announce handlers (bit 1 or 4), come with the writes and the
  // change notifications.
}

rpc::IPropertyRpcConnector* SettingsModule::GetPropertyRpcConnector() {
  return nullptr;  // PROVISIONAL: the RPC connector comes with the store server.
}

void SettingsModule::ClearPropertyCache() {
  // PROVISIONAL: there is no read cache until the writes and the cache come.
}

void SettingsModule::StopPropertyCache() {
  front_end_.storages().disableWatching();
  front_end_.storages().disableNotifying();
  front_end_.storages().stopWatching(0);
  front_end_.storages().stopWatching(1);
  // PROVISIONAL: dropping the read cache comes with the cache.
  log::Stream(log::level::info, QEL_LOG_SITE("settings", "5C1E9A37")) << "Property cache stopped";
}

IStorePaths* SettingsModule::GetStorePaths() { return &store_paths_; }

ITaskProperties* SettingsModule::GetTaskProperties() {
  return nullptr;  // PROVISIONAL: the task properties come with the store access layer.
}

std::uint32_t SettingsModule::SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) {
  return front_end_.SetGenericAccessor(scheme, std::move(factory));
}

std::shared_ptr<const PluginDefaults> SettingsModule::GetPluginDefaults() {
  return nullptr;  // PROVISIONAL: the product plug-in's defaults provider comes with the store server.
}

void SettingsModule::WithReadCache(const std::function<void(PropertyCache*)>& use) {
  use(nullptr);  // PROVISIONAL: no read cache yet.
}

std::unique_ptr<IPathResolver> SettingsModule::MakePathResolver() {
  if (!product_plugin_ || product_plugin_.get()->fields[2] == nullptr) return nullptr;
  const auto factory = reinterpret_cast<PathResolverFactory>(product_plugin_.get()->fields[2]);
  return std::unique_ptr<IPathResolver>(factory(front_end_));
}

bool SettingsModule::HasRpcEndpoint() const { return false; }

void SettingsModule::AnnounceWatchedPath(const char*, const std::wstring&) {
  // PROVISIONAL: the announcement comes with the change notifications.
}

void SettingsModule::OnPropertyChanged(settings_accessor::ChangeType, const settings_lite::PropertyPath&,
                                       const settings_lite::Value&) {
  // PROVISIONAL: delivering store changes to the watchers comes with the change notifications.
}

// ---- Typed reads ----

bool SettingsModule::SendsReads() const {
  const Mode mode = GetIntegrationMode();
  return (mode & ModeClient) != 0 && (mode & ModeLocalStores) == 0;
}

// A client read sends the path's text (which an invalid path refuses with 4317, so nothing is
// sent) and takes the reply's value only when its status is 0. A local read answers as the
// stores that are not there yet.
template <typename Output, typename T>
std::uint32_t SettingsModule::ReadTyped(const char* request, const PropertyPath& path, T& out) {
  if (!SendsReads()) return result_code::unexpected;  // PROVISIONAL: local reads come with the store server.
  const GetPropertyOrDefaultInput input{path.GetText()};
  RegisterRequestData<GetPropertyOrDefaultInput>();
  RegisterRequestData<Output>();
  Output reply = event_routing::SendTypedRequest<GetPropertyOrDefaultInput, Output>(
      request, input, event_routing::routing_parameters{});
  if (reply.status == result_code::success) out = std::move(reply.value);
  return reply.status;
}

std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, StringList& out) {
  return ReadTyped<GetPropertyOrDefaultStringVectorOutput>(kGetPropertyOrDefaultStringVectorRequest, path, out);
}
std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, std::wstring& out) {
  return ReadTyped<GetPropertyOrDefaultStringOutput>(kGetPropertyOrDefaultStringRequest, path, out);
}
std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, std::int64_t& out) {
  return ReadTyped<GetPropertyOrDefaultInt64Output>(kGetPropertyOrDefaultInt64Request, path, out);
}
std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, std::int32_t& out) {
  return ReadTyped<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, path, out);
}
std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, Blob& out) {
  return ReadTyped<GetPropertyOrDefaultBlobOutput>(kGetPropertyOrDefaultBlobRequest, path, out);
}

// PROVISIONAL: the raw ini reads go to the store server, which is not there yet.
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, StringList&) {
  return result_code::unexpected;
}
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::wstring&) {
  return result_code::unexpected;
}
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int64_t&) {
  return result_code::unexpected;
}
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int32_t&) {
  return result_code::unexpected;
}
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, Blob&) {
  return result_code::unexpected;
}

// PROVISIONAL: writes, deletes, enumeration and provider properties are not supported until the
// writes come.
std::uint32_t SettingsModule::WriteProperty(const PropertyPath&, const StringList&) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::WriteProperty(const PropertyPath&, const std::wstring&) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::WriteProperty(const PropertyPath&, std::int64_t) { return result_code::not_supported; }
std::uint32_t SettingsModule::WriteProperty(const PropertyPath&, std::int32_t) { return result_code::not_supported; }
std::uint32_t SettingsModule::WriteProperty(const PropertyPath&, const Blob&) { return result_code::not_supported; }
std::uint32_t SettingsModule::WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const StringList&) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const std::wstring&) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int64_t) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const Blob&) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::RemoveKnownStoreProperty(std::uint32_t, const wchar_t*, const wchar_t*) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::RemoveProperty(const PropertyPath&) { return result_code::not_supported; }
std::uint32_t SettingsModule::RemoveIniProperty(const wchar_t*, const wchar_t*, const wchar_t*) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::ListProperties(const PropertyPath&, StringList&) { return result_code::not_supported; }
std::uint32_t SettingsModule::ReadProviderProperty(const wchar_t*, const PropertyPath&, std::int32_t&) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::ReadProviderProperty(const wchar_t*, const PropertyPath&, std::wstring&) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::WriteProviderProperty(const wchar_t*, const PropertyPath&, std::int32_t) {
  return result_code::not_supported;
}
std::uint32_t SettingsModule::WriteProviderProperty(const wchar_t*, const PropertyPath&, const std::wstring&) {
  return result_code::not_supported;
}
bool SettingsModule::IsValuePresent(const PropertyPath&) {
  return false;  // PROVISIONAL: the store access layer answers this.
}

}  // namespace qel::settings
