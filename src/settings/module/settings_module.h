// The settings module of the process. It runs in one of two roles, chosen once when it is built
// by probing the main executable for the export "IsRunningInsideBexalService": inside the
// service that owns the settings it serves them (mode 13), in any other process it is a client
// (mode 10) whose typed reads are requests over event routing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel_test_hooks.h"
#include "settings/dispatcher/property_dispatcher.h"
#include "settings/module/settings_module_base.h"
#include "settings/settings_config.h"
#include "settings/storage/defaults_map.h"
#include "settings/storage/defaults_owner.h"
#include "settings/storage/report_link.h"
#include "settings/storage/settings_lite.h"
#include "settings/storage/store_paths.h"
#include "settings/store_server/property_rpc_connector.h"
#include "settings/store_server/property_store_server.h"
#include "settings/store_server/service_proxy.h"
#include "settings/task_properties.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/cancellation/registrations.h"
#include "tasklib/processors/task_queue.h"
#include "tasklib/tasks/task_container.h"

namespace qel::settings {

namespace detail {
// Whether the main executable exports "IsRunningInsideBexalService". Probed once per process;
// when the main executable's handle cannot be had, the answer is "no" and the next call probes
// again.
bool IsRunningInsideService();
}  // namespace detail

// The product plug-in's record: the service proxy factory, the defaults provider and the path
// resolver factory, in its three fields.
using PluginDefaultsProvider = std::shared_ptr<const PluginDefaults> (*)();
inline constexpr std::size_t kServiceProxyFactoryField = 0;
inline constexpr std::size_t kDefaultsProviderField = 1;
inline constexpr std::size_t kPathResolverFactoryField = 2;

class SettingsModule : public SettingsModuleBase, public IDefaultsOwner, public IStoreServerOwner {
 public:
  SettingsModule();
  ~SettingsModule() override;

  // A peer's announcement as the serving side sees it: the process, its account and the
  // connection name of the endpoint it announced from (empty when unknown).
  struct Announcer {
    WatchList::Peer peer = 0;
    WatchList::Account account;
    std::wstring endpoint;
  };

  // The mode's bits switch the client handlers, the stores' own change watching and the
  // service proxy.
  void SetIntegrationMode(Mode mode) override;
  // Also enables or disables the service proxy.
  void EnableRpcMarshaling(bool enable) override;
  rpc::IPropertyRpcConnector* GetPropertyRpcConnector() override;
  void ClearPropertyCache() override;
  void StopPropertyCache() override;
  IStorePaths* GetStorePaths() override;
  ITaskProperties* GetTaskProperties() override;
  std::uint32_t SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) override;

  // IDefaultsOwner and IStoreServerOwner
  settings_lite::SettingsLite& GetFrontEnd() override { return front_end_; }
  bool LogsStoreAccess() const override { return IsStoreAccessLogging(); }
  // The path's cached value and that of the main path a key of the secondary store stands for.
  void ApplyLocalChange(const PropertyPath& path, const std::optional<settings_lite::Value>& value) override;
  std::shared_ptr<const PluginDefaults> GetPluginDefaults() override;
  void WithReadCache(const std::function<void(PropertyCache*)>& use) override;
  // Through the factory in the third field of the product plug-in's record.
  std::unique_ptr<IPathResolver> MakePathResolver() override;

  // The members the store access layer works with.
  BexalStorePaths& Paths() { return store_paths_; }
  PropertyStoreServer& GetStoreServer() { return store_server_; }
  ServiceProxyHolder& GetServiceProxyHolder() { return proxy_holder_; }
  PropertyDispatcher& GetDispatcher() { return dispatcher_; }
  DefaultsMap& Defaults() { return defaults_map_; }
#if QEL_TEST_HOOKS
  // How many announcement tasks this module has made; how many of them waited behind a running
  // one; how many store reports waited for another's turn to reach the read cache.
  std::size_t AnnouncementTasksMade() const { return announcement_tasks_made_.load(); }
  std::size_t AnnouncementsQueuedBehind() const { return announcements_queued_behind_.load(); }
  std::size_t ReportsThatWaitedTheirTurn() const { return reports_that_waited_.load(); }
  // Called on the reporting thread once a store's change has reached the read cache, before its
  // announcement is queued, with the path and value reported (null: none). For all modules.
  using AppliedChangeHook = std::function<void(const PropertyPath&, const settings_lite::Value&)>;
  static void SetAppliedChangeHook(AppliedChangeHook hook);
#endif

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
  std::uint32_t SetDefaultText(const PropertyPath& path, const std::wstring& text) override;
  std::uint32_t RemoveDefaultOf(const PropertyPath& path) override;

  // Whether the RPC module has its main endpoint (none where the bridge is missing or gone).
  bool HasRpcEndpoint() const override;
  // The event with a one-path list, to the endpoint's peers.
  void AnnounceWatchedPath(const char* event_name, const std::wstring& path_text) override;

 private:
  template <typename T>
  std::uint32_t ReadIni(const wchar_t* file, const wchar_t* section, const wchar_t* key, T& out);
  template <typename T>
  std::uint32_t Write(const PropertyPath& path, const T& value);
  template <typename T>
  std::uint32_t ReadProvider(const wchar_t* provider, const PropertyPath& path, T& out);
  template <typename T>
  std::uint32_t WriteProvider(const wchar_t* provider, const PropertyPath& path, const T& value);
  std::pair<StoreType, std::wstring> KnownStore(std::uint32_t number);
  // ---- Change notifications (settings_module_changes.cc) ----
  // Runs on the store's reporting thread: updates the read cache and hands the rest to a task.
  void OnPropertyChanged(settings_accessor::ChangeType type, const settings_lite::PropertyPath& path,
                         const settings_lite::Value& value);
  // The change of the main path that a secondary-store path stands for, or none.
  std::optional<PropertyChange> DerivedChange(const PropertyPath& changed, std::optional<settings_lite::Value> value,
                                              std::uint32_t change_type);
  void StartAnnouncement(std::vector<ChangeEntry> entries);
  void AnnounceEntries(std::vector<ChangeEntry>& entries);
  void AnnouncePropertyChanged(const PropertyPath& path);
  void AnnouncePropertyChanged(const PropertyPath& path, const settings_lite::Value& value);
  void AnnounceRegisteredNotifications(const char* event_name, const std::vector<PropertyPath>& paths);
  void OnEndpointInitialized();
  void OnServerReady();
  // A client's answer to any endpoint's announcement on the ad-hoc channel, which a serving
  // process that started again sends to every endpoint: the watch lists, when there is an
  // endpoint to send them through.
  void OnPeerEndpointInitialized();
  // ---- Handlers of the settings events (settings_module_events.cc) ----
  // The client's: the change events and "app.settings.ServerReady", once.
  void RegisterPropertyChangedHandlers();
  // The serving side's: "event_routing.rpc.endpoint.initialized" and the two announcements.
  void RegisterServingHandlers();
  template <typename Payload, typename F>
  void AddChangeHandler(const char* event_name, std::uint32_t line, F function);
  // The bridge's connection records of a peer process, counted: its announced paths go with the
  // last of them.
  void OnPeerConnected(WatchList::Peer peer);
  void OnPeerDisconnected(WatchList::Peer peer);
  void NoteAnnouncer(const Announcer& from);
  // Tells the peers, refused for want of the room a release freed, that the server is ready.
  void AskToAnnounceAgain(const std::set<WatchList::Peer>& peers);

  ProductPluginHolder product_plugin_;
  settings_lite::SettingsLite front_end_;
  BexalStorePaths store_paths_;
  DefaultsMap defaults_map_;
  PropertyStoreServer store_server_;
  PropertyDispatcher dispatcher_;
  TaskProperties task_properties_;
  ServiceProxyHolder proxy_holder_;
  rpc::PropertyRpcConnector rpc_connector_;
  settings_lite::SettingsLite::SubscriptionHandle store_changes_;
  // One mode change's handler registrations at a time.
  std::mutex handlers_lock_;
  tasklib::registrations change_handlers_;
  tasklib::registrations announce_handlers_;
  std::shared_ptr<tasklib::keep_registered> endpoint_initialized_;
  std::mutex peers_lock_;
  std::map<WatchList::Peer, std::size_t> peer_connections_;  // under peers_lock_
  // The endpoint each peer last announced from, by its connection name; under peers_lock_.
  std::map<WatchList::Peer, std::wstring> announcing_endpoints_;
  // What the serving side's handlers reach: they run in the delivering thread, which
  // unregistering them does not wait for, so the destructor closes this link.
  const std::shared_ptr<settings_accessor::ReportLink<SettingsModule>> handlers_link_ =
      settings_accessor::ReportLink<SettingsModule>::Make(this);
  // Runs the announcement tasks; the destructor waits for them.
  std::shared_ptr<tasklib::task_container> tasks_ = std::make_shared<tasklib::task_container>();
  // Mended: each announcement was a task of its own and they ran side by side, so a watcher or a
  // peer could be told an older value last. They run one at a time (a serial queue on the global
  // task processor) in the order their changes reached the read cache: a store's report is
  // applied and its announcement queued under announcement_order_.
  std::mutex announcement_order_;
  const std::shared_ptr<tasklib::task_queue> announcements_ = std::make_shared<tasklib::task_queue>(1);
  std::atomic<std::size_t> announcement_tasks_made_{0};
#if QEL_TEST_HOOKS
  std::atomic<std::size_t> announcements_queued_behind_{0};
  std::atomic<std::size_t> reports_that_waited_{0};
#endif
};

}  // namespace qel::settings
