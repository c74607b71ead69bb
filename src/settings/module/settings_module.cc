/*
 * Builds the module for the role its process has and joins its parts. The constructor fills the
 * defaults, probes the main executable, sets the mode and the marshaling that follow from the
 * answer, and subscribes to store changes last. SetIntegrationMode registers or drops the client
 * and serving handlers to fit the mode's bits. Reads by path go to the dispatcher, raw ini reads
 * to the store access layer and default texts to the defaults map. The destructor stops the
 * sources of new work before the members which that work uses.
 */
#include "settings/module/settings_module.h"

#include <atomic>
#include <utility>

#include "log/log_client.h"
#include "platform/libloaderapi.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/store_server/store_access.h"

namespace qel::settings {
namespace {

// -1 while unknown, then 0 or 1.
std::atomic<int> inside_service{-1};

}  // namespace

namespace detail {

bool IsRunningInsideService() {
  // Two threads may both find -1 and probe side by side; they store the same answer, so no lock is
  // needed.
  const int known = inside_service.load(std::memory_order_acquire);
  if (known >= 0) return known != 0;
  const platform::HMODULE main_executable = platform::GetModuleHandleW(nullptr);
  if (main_executable == nullptr) return false;
  // Only the presence of the export counts; it is not called.
  const bool found = platform::GetProcAddress(main_executable, "IsRunningInsideBexalService") != nullptr;
  inside_service.store(found ? 1 : 0, std::memory_order_release);
  return found;
}

}  // namespace detail

namespace {

template <typename Pointer>
Pointer plugin_field(const ProductPluginHolder& plugin, std::size_t field) {
  // A missing plug-in reads like an empty field, so callers need one null check for both.
  if (!plugin) return nullptr;
  // Nothing checks the type here: the field number and Pointer have to match, 0 with
  // ServiceProxyFactory, 1 with PluginDefaultsProvider and 2 with PathResolverFactory.
  return reinterpret_cast<Pointer>(plugin.get()->fields[field]);
}

}  // namespace

// Members are built in the order the class declares them, and some need earlier ones: the proxy
// holder reads product_plugin_, the task properties take the dispatcher, and the RPC connector
// takes the store server. Moving a declaration can hand a constructor a member that does not exist
// yet.
SettingsModule::SettingsModule()
    : SettingsModuleBase(ModeClientProcess),
      product_plugin_(LoadProductPlugin()),
      store_paths_(*this),
      defaults_map_(*this),
      store_server_(*this),
      dispatcher_(*this),
      task_properties_(*this, dispatcher_),
      proxy_holder_(plugin_field<ServiceProxyFactory>(product_plugin_, kServiceProxyFactoryField)),
      rpc_connector_(store_server_) {
  defaults_map_.FillBuiltInDefaults();
  store_paths_.SetSecondaryStore(StoreType::Defaults, L"config");
  const bool inside = detail::IsRunningInsideService();
  // Replaces the provisional mode given to the base class, and runs the handler registration that
  // the base constructor could not reach.
  SetIntegrationMode(inside ? ModeService : ModeClientProcess);
  EnableRpcMarshaling(!inside);
  SetStoreAccessLogging(false);
  // Each call makes a new accessor, whatever text it is given, so the factory itself shares no map
  // between two uses.
  front_end_.SetGenericAccessor(L"mem", [](std::wstring_view) -> std::shared_ptr<settings_accessor::AccessorBase> {
    return std::make_shared<settings_accessor::MapAccessor>();
  });
  // Subscribed last, because a report can arrive on a store's thread as soon as the subscription
  // exists. The callback holds a plain this, so the handle must be released before the members go.
  store_changes_ =
      front_end_.Subscribe([this](settings_accessor::ChangeType type, const settings_lite::PropertyPath& path,
                                  const settings_lite::Value& value) { OnPropertyChanged(type, path, value); },
                           PropertyPath());
}

// The request handlers go first: releasing them waits for the calls in progress, which use the
// members destroyed after this body.
// The announcement tasks go before the members they use: no new one starts once the store
// subscription is released, and the running ones are waited for.
SettingsModule::~SettingsModule() {
  dispatcher_.Shutdown();
  store_changes_.reset();
  // There is no time limit: destruction lasts as long as the slowest announcement task still
  // running.
  tasklib::task_container::cancel_and_wait(tasks_, tasklib::no_timeout);
  tasks_.reset();
  endpoint_initialized_.reset();
  announce_handlers_.clear();
  handlers_link_->Close();
  change_handlers_.clear();
}

void SettingsModule::SetIntegrationMode(Mode mode) {
  SettingsModuleBase::SetIntegrationMode(mode);
  // Mode 10 passes the first test and then depends on marshaling; mode 13 has bit 1 and no bit 2,
  // so the proxy goes off.
  proxy_holder_.SetEnabled(integration_mode::UsesServiceProxy(mode) && IsRpcMarshalingEnabled());
  std::lock_guard guard(handlers_lock_);
  if (integration_mode::IsClient(mode)) {
    RegisterPropertyChangedHandlers();
    // True for modes 3, 7, 11 and 15; neither mode the constructor picks, 10 or 13, comes in here.
    if (integration_mode::SilencesStoreReports(mode)) {
      front_end_.storages().disableNotifying();
      front_end_.storages().stopWatching(1);
    }
  } else {
    change_handlers_.clear();
  }
  // Still under handlers_lock_, so two mode changes cannot interleave their dispatcher and handler
  // steps.
  dispatcher_.ApplyIntegrationMode(mode);
  if (integration_mode::TakesAnnouncements(mode)) {
    RegisterServingHandlers();
  } else {
    // Reached with neither bit 1 nor bit 4, as in mode 10; handlers left from an earlier mode are
    // dropped.
    endpoint_initialized_.reset();
    announce_handlers_.clear();
  }
}

void SettingsModule::EnableRpcMarshaling(bool enable) {
  SettingsModuleBase::EnableRpcMarshaling(enable);
  proxy_holder_.SetEnabled(enable);
}

rpc::IPropertyRpcConnector* SettingsModule::GetPropertyRpcConnector() { return &rpc_connector_; }

void SettingsModule::ClearPropertyCache() { dispatcher_.ClearCache(); }

void SettingsModule::StopPropertyCache() {
  front_end_.storages().disableWatching();
  front_end_.storages().disableNotifying();
  front_end_.storages().stopWatching(0);
  front_end_.storages().stopWatching(1);
  // Dropped after the change reports are switched off: a cache kept beyond that point would hold
  // values that no report corrects.
  dispatcher_.DropCache();
  log::Stream(log::level::info, QEL_LOG_SITE("settings", "5C1E9A37")) << "Property cache stopped";
}

IStorePaths* SettingsModule::GetStorePaths() { return &store_paths_; }

ITaskProperties* SettingsModule::GetTaskProperties() { return &task_properties_; }

std::uint32_t SettingsModule::SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) {
  return front_end_.SetGenericAccessor(scheme, std::move(factory));
}

std::shared_ptr<const PluginDefaults> SettingsModule::GetPluginDefaults() {
  // The result is null without a plug-in, with an empty field, or when the provider itself returns
  // none; the caller cannot tell these apart.
  const auto provider = plugin_field<PluginDefaultsProvider>(product_plugin_, kDefaultsProviderField);
  return provider != nullptr ? provider() : nullptr;
}

void SettingsModule::WithReadCache(const std::function<void(PropertyCache*)>& use) { dispatcher_.WithReadCache(use); }

std::unique_ptr<IPathResolver> SettingsModule::MakePathResolver() {
  const auto factory = plugin_field<PathResolverFactory>(product_plugin_, kPathResolverFactoryField);
  // No plug-in or no factory gives a null resolver, which the caller has to expect.
  if (factory == nullptr) return nullptr;
  return std::unique_ptr<IPathResolver>(factory(front_end_));
}

// ---- Reads ----

std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, StringList& out) {
  // A virtual method cannot be a template, so five overloads stand here and differ only in the
  // type they pass on.
  return dispatcher_.Read(path, out);
}
std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, std::wstring& out) {
  return dispatcher_.Read(path, out);
}
std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, std::int64_t& out) {
  return dispatcher_.Read(path, out);
}
std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, std::int32_t& out) {
  return dispatcher_.Read(path, out);
}
std::uint32_t SettingsModule::ReadProperty(const PropertyPath& path, Blob& out) { return dispatcher_.Read(path, out); }

// A raw ini file's key goes straight to the store: no cache, no secondary store.
template <typename T>
std::uint32_t SettingsModule::ReadIni(const wchar_t* file, const wchar_t* section, const wchar_t* key, T& out) {
  return ReadViaProxy(*this, StoreRequest(StoreType::IniFile, file, section, key), out);
}

std::uint32_t SettingsModule::ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                              StringList& out) {
  return ReadIni(file, section, key, out);
}
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                              std::wstring& out) {
  return ReadIni(file, section, key, out);
}
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                              std::int64_t& out) {
  return ReadIni(file, section, key, out);
}
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                              std::int32_t& out) {
  return ReadIni(file, section, key, out);
}
std::uint32_t SettingsModule::ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                              Blob& out) {
  return ReadIni(file, section, key, out);
}

bool SettingsModule::IsValuePresent(const PropertyPath& path) {
  // The qualifier is needed: inside the class the bare name finds this method and hides the free
  // function.
  return settings::IsValuePresent(*this, MakeStoreRequest(*this, path));
}

// ---- Defaults: the front end's defaults storage is their one table ----

std::uint32_t SettingsModule::SetDefaultText(const PropertyPath& path, const std::wstring& text) {
  return defaults_map_.SetDefault(path, text);
}

std::uint32_t SettingsModule::RemoveDefaultOf(const PropertyPath& path) { return defaults_map_.RemoveDefault(path); }

}  // namespace qel::settings
