// The typed reads of the settings module, its read cache and the six settings requests it serves
// to other processes. A client (mode bit 2 without bit 1) sends each read as a request to
// whoever serves the settings; any other mode answers it in this process, in a fixed order: the
// read cache, the constant override key "<store>.<section>.const" of the secondary store, the
// store itself, the fallback key "<store>.<section>" of the secondary store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_routing/request_routing.h"
#include "root/read_mostly_mutex.h"
#include "settings/messages/settings_request_data.h"
#include "settings/paths/property_path.h"
#include "settings/settings_interface.h"
#include "settings/storage/property_cache.h"
#include "tasklib/cancellation/registrations.h"

namespace qel::settings {

class SettingsModule;

class PropertyDispatcher {
 public:
  explicit PropertyDispatcher(SettingsModule& module) : module_(module) {}
  // The handlers must be gone (Shutdown) before the module's other members are.
  ~PropertyDispatcher();
  PropertyDispatcher(const PropertyDispatcher&) = delete;
  PropertyDispatcher& operator=(const PropertyDispatcher&) = delete;

  // 0 with the value in `out`; 3 not found; 87 when a store read lacks a store, section or key;
  // the status of a client reply; a store's error code. Exceptions reach the caller.
  std::uint32_t Read(const PropertyPath& path, std::int32_t& out);
  std::uint32_t Read(const PropertyPath& path, std::int64_t& out);
  std::uint32_t Read(const PropertyPath& path, std::wstring& out);
  std::uint32_t Read(const PropertyPath& path, std::vector<std::wstring>& out);
  std::uint32_t Read(const PropertyPath& path, std::vector<std::uint8_t>& out);
  // The reads of another process's requests, which may name any store: as Read, but a store
  // that does not exist keeps nothing, neither an accessor nor an entry of the read cache
  // (nobody would report it when it comes). Its built-in defaults still answer.
  std::uint32_t ReadForPeer(const PropertyPath& path, std::int32_t& out);
  std::uint32_t ReadForPeer(const PropertyPath& path, std::int64_t& out);
  std::uint32_t ReadForPeer(const PropertyPath& path, std::wstring& out);
  std::uint32_t ReadForPeer(const PropertyPath& path, std::vector<std::wstring>& out);
  std::uint32_t ReadForPeer(const PropertyPath& path, std::vector<std::uint8_t>& out);

  // The read cache exists while the mode keeps one (an existing one keeps its entries); the six
  // request handlers are registered, once, while it serves the peers (integration_mode.h).
  void ApplyIntegrationMode(Mode mode);
  // Destroys the cache; the next ApplyIntegrationMode that wants one makes a new, empty one.
  void DropCache();
  // Empties the cache, if there is one.
  void ClearCache();
  // Unregisters the handlers (waiting for the calls in progress) and drops the cache.
  void Shutdown();
  // Calls `use` with the read cache (null when there is none) under the cache lock held shared.
  void WithReadCache(const std::function<void(PropertyCache*)>& use);
  // Applies one change to the read cache (PropertyCache::Update) and returns what to announce.
  std::optional<ChangeEntry> ApplyChange(const PropertyChange& change);
  // An entry marked to be read again gets the value that the typed read of its value's kind
  // finds now (no value when the read fails). Runs outside every lock of the cache and the
  // stores: never on a store's reporting thread.
  void ReReadValue(ChangeEntry& entry);

  // The handler operations of the six requests. The path text comes from another process: it
  // must be a valid path (else status 4317) whose store, for store types 1, 2 and 6, stays in
  // its folder (else 87), before any store is used. A qel::exceptions::error becomes the
  // reply's status; the value keeps what it held.
  void OnEnumerateProperties(const EnumeratePropertiesInput& input, EnumeratePropertiesOutput& reply);
  void OnGetPropertyOrDefaultBlob(const GetPropertyOrDefaultInput& input, GetPropertyOrDefaultBlobOutput& reply);
  void OnGetPropertyOrDefaultInt32(const GetPropertyOrDefaultInput& input, GetPropertyOrDefaultInt32Output& reply);
  void OnGetPropertyOrDefaultInt64(const GetPropertyOrDefaultInput& input, GetPropertyOrDefaultInt64Output& reply);
  void OnGetPropertyOrDefaultString(const GetPropertyOrDefaultInput& input, GetPropertyOrDefaultStringOutput& reply);
  void OnGetPropertyOrDefaultStringVector(const GetPropertyOrDefaultInput& input,
                                          GetPropertyOrDefaultStringVectorOutput& reply);

 private:
  template <typename T>
  std::uint32_t ReadTyped(const PropertyPath& path, T& out, bool for_peer);
  template <typename T>
  std::uint32_t SendRead(const PropertyPath& path, T& out);
  // True when the cache answered. Otherwise `generation` is the cache's generation taken before
  // the store is read (none without a cache).
  template <typename T>
  bool LookUpCache(const PropertyPath& path, T& out, std::uint32_t& status, std::optional<std::uint64_t>& generation);
  template <typename T>
  void UpdateCache(const PropertyPath& path, const T& out, std::uint32_t status, std::uint32_t tag,
                   std::optional<std::uint64_t> generation);
  // The secondary store's key for P's store and section: 3 without one or for a path of
  // another type than 1; `tag` becomes `found_tag` when it answers 0.
  template <typename T>
  std::uint32_t LookUpKey(const PropertyPath& path, std::wstring_view section_format, std::uint32_t found_tag,
                          std::uint32_t& tag, T& out);
  // The store read of one location; 3 for a location without a physical store. With
  // `store_exists`, a store that does not exist keeps nothing and sets it false.
  template <typename T>
  std::uint32_t ReadLocation(const PropertyPath& path, T& out, bool* store_exists = nullptr);
  template <typename Reply>
  void AnswerRead(const std::wstring& path_text, Reply& reply);
  void EnsureCache();
  void RegisterHandlers();
  template <typename In, typename Out, void (PropertyDispatcher::*Operation)(const In&, Out&)>
  void RegisterHandler(const char* request, std::uint32_t line);

  SettingsModule& module_;
  // Guards the pointer: shared while a cache is used, exclusive while one is made or dropped.
  // Always taken before the cache's own lock.
  threading::read_mostly_mutex cache_lock_;
  std::unique_ptr<PropertyCache> cache_;
  // One mode change at a time, so that the handlers are never registered twice.
  std::mutex mode_lock_;
  tasklib::registrations handlers_;
};

}  // namespace qel::settings
