// The accessors of the light front end by (scheme, location): location storages registered by
// the store paths, generic storages made on first use by a factory per scheme, and object
// storages kept under a name. Schemes and locations compare without regard to letter case;
// object names are file paths and compare exactly, as the file system does.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel_test_hooks.h"
#include "settings/paths/property_path.h"
#include "settings/storage/accessors/accessor.h"
#include "settings/storage/keys.h"
#include "settings/storage/report_link.h"

namespace qel::settings_lite {

// Makes the accessor of one location; may return none.
using GenericAccessorFactory = std::function<std::shared_ptr<settings_accessor::AccessorBase>(std::wstring_view)>;
// (kind, path, value) of one change.
using PathChangeCallback = std::function<void(settings_accessor::ChangeType, const PropertyPath&, const Value&)>;

class Storages {
 public:
  using AccessorPtr = std::shared_ptr<settings_accessor::AccessorBase>;
  template <typename V>
  using Table = std::unordered_map<std::wstring, V, settings::CiHash, settings::CiEqual>;

  // Set once by the front end before any accessor exists.
  void setChangeCallback(PathChangeCallback callback) { change_callback_ = std::move(callback); }

  Storages();
  // Closes the link of the accessors' callbacks: an accessor that outlives the storages (its
  // caller holds it) and reports afterwards reaches nothing; a report in progress is waited for.
  ~Storages();
  Storages(const Storages&) = delete;
  Storages& operator=(const Storages&) = delete;

  // The location storage of the pair, else its generic storage, else a new one from the
  // scheme's factory (made under the exclusive storages lock, so one per pair). Error "no
  // accessor for scheme {}" without a factory; an empty result of the factory is returned.
  AccessorPtr getAccessor(std::wstring_view scheme, std::wstring_view location);
  // As getAccessor, for callers that may name any store (another process): a new accessor whose
  // store does not exist (AccessorBase::StoreExists) is neither kept nor set up, and the answer
  // is `store_exists` false with no accessor. So naming invented stores holds nothing.
  struct Obtained {
    AccessorPtr accessor;
    bool store_exists = true;
  };
  Obtained getExistingAccessor(std::wstring_view scheme, std::wstring_view location);
#if QEL_TEST_HOOKS
  // How many generic storages exist, over every scheme.
  std::size_t genericStorageCount();
#endif
  // Replaces the scheme's factory; its generic storages go, to be made anew on next use.
  void setFactory(std::wstring_view scheme, GenericAccessorFactory factory);
  void addLocationStorage(std::wstring_view scheme, std::wstring_view location, AccessorPtr accessor);
  void removeLocationStorage(std::wstring_view scheme, std::wstring_view location);
  // Replaces an accessor kept under the same name (compared exactly).
  void addObjectStorage(std::wstring_view name, AccessorPtr accessor);
  AccessorPtr findObjectStorage(std::wstring_view name);

  // The owner clears a flag first, then calls stopWatching: 0 stops watching, 1 notifying, on
  // every accessor held; accessors added later get the same state.
  void disableWatching() { watching_enabled_ = false; }
  void disableNotifying() { notifying_enabled_ = false; }
  bool watchingEnabled() const { return watching_enabled_; }
  bool notifyingEnabled() const { return notifying_enabled_; }
  void stopWatching(int which);

 private:
  static AccessorPtr Find(const Table<Table<AccessorPtr>>& table, std::shared_mutex& lock, std::wstring_view scheme,
                          std::wstring_view location);
  AccessorPtr FindEither(std::wstring_view scheme, std::wstring_view location);
  Obtained Obtain(std::wstring_view scheme, std::wstring_view location, bool only_existing);
  void setupAccessor(const AccessorPtr& accessor, std::wstring_view scheme, std::wstring_view location);

  // What the accessors' change callbacks reach.
  const std::shared_ptr<settings_accessor::ReportLink<Storages>> link_;
  std::atomic<bool> watching_enabled_{true};
  std::atomic<bool> notifying_enabled_{true};
  PathChangeCallback change_callback_;
  std::shared_mutex storages_lock_;  // taken through the shutdown-aware guards
  std::shared_mutex generic_lock_;
  Table<Table<AccessorPtr>> generic_;
  std::shared_mutex location_lock_;
  Table<Table<AccessorPtr>> location_;
  std::shared_mutex factories_lock_;
  Table<GenericAccessorFactory> factories_;
  std::shared_mutex objects_lock_;
  // Mended: this table ignored case while the raw ini files were kept by their exact path, so
  // the accessor of one file replaced that of its case twin here, and stopWatching no longer
  // reached the one replaced.
  std::unordered_map<std::wstring, AccessorPtr> objects_;
};

}  // namespace qel::settings_lite
