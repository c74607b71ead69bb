// The read cache of a process that serves settings: per property path, the value a typed read
// found (or the fact that none was found) and the source it came from. A smaller source tag is
// the preferred source: 1 override key, 2 store, 3 fallback key, 4 defaults, 5 not found.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "qel_test_hooks.h"
#include "root/read_mostly_mutex.h"
#include "settings/paths/property_path.h"
#include "settings/settings_value.h"
#include "settings/storage/keys.h"

namespace qel::settings {

namespace source_tag {
inline constexpr std::uint32_t override_key = 1;
inline constexpr std::uint32_t store = 2;
inline constexpr std::uint32_t fallback_key = 3;
inline constexpr std::uint32_t defaults = 4;
inline constexpr std::uint32_t not_found = 5;
}  // namespace source_tag

// One change to apply: the notification kind registered for the path (0 none, 1 path only, 2
// path and value), the path, the new value (none: no value), its source tag and the change
// type (a qel::settings_accessor::ChangeType number).
struct PropertyChange {
  std::uint32_t notify_kind = 0;
  PropertyPath path;
  std::optional<settings_lite::Value> value;
  std::uint32_t tag = source_tag::store;
  std::uint32_t change_type = 1;
};

// What a change announces. `reread` asks the service to read the path again and announce what
// it finds: the read runs outside the cache's locks.
struct ChangeEntry {
  PropertyPath path;
  StoreType type = StoreType::Unknown;
  std::optional<settings_lite::Value> value;
  bool reread = false;
};

// Every change (Update, Erase, Clear) moves the cache to a new generation. A read takes the
// generation before it reads the store and puts its result only while the generation has not
// moved (PutIfUnchanged): a result read before a change never outlives the change.
//
// The entries of properties known to be missing are bounded (kMaxMissingEntries by default):
// anyone who may read, another process included, can name missing properties without end, so
// past the bound the oldest of them is released (the next read of it asks the stores again).
// The values are bounded by what the stores hold.
class PropertyCache {
 public:
  static constexpr std::size_t kMaxMissingEntries = 4096;

  // 8 buckets, a maximum load factor of 1.0.
  explicit PropertyCache(std::size_t max_missing_entries = kMaxMissingEntries);

  // 3 when the path has no entry; else 0 with the entry's value (or none) and tag.
  std::uint32_t Get(const PropertyPath& path, std::optional<settings_lite::Value>& value, std::uint32_t& tag) const;
  void Put(const PropertyPath& path, std::optional<settings_lite::Value> value, std::uint32_t tag);
  // Generations are unique within the process, so one taken from a cache that has since been
  // dropped never matches the cache that replaced it.
  std::uint64_t Generation() const { return generation_.load(); }
  // Put, unless the cache has moved on from `generation`; false when nothing was put.
  bool PutIfUnchanged(const PropertyPath& path, std::optional<settings_lite::Value> value, std::uint32_t tag,
                      std::uint64_t generation);
  // A path with a key erases its entry; a store- or section-level path every entry whose text
  // begins with the path's text, without regard to case.
  void Erase(const PropertyPath& path);
  void Clear();
#if QEL_TEST_HOOKS
  // The entries, and those of them that hold no value.
  std::size_t Size() const;
  std::size_t MissingCount() const;
#endif

  // Applies one change (to `cache` when there is one) and returns what to announce.
  static std::optional<ChangeEntry> Update(const PropertyChange& change, PropertyCache* cache);
  // A write of `value` (none: a delete) that this process made in a store, which may not report
  // it: a key takes the change as from a report of a source with `tag`, nothing announced; a
  // store or section that was deleted loses every entry below it.
  static void ApplyLocalChange(const PropertyPath& path, const std::optional<settings_lite::Value>& value,
                               std::uint32_t tag, PropertyCache* cache);
  // Kind 1: the path with an empty value; kind 2: the path and the value, to be read again;
  // other kinds: nothing.
  static std::optional<ChangeEntry> makeEntry(std::uint32_t kind, const PropertyPath& path,
                                              const std::optional<settings_lite::Value>& value);

 private:
  struct Key;
  using MissingOrder = std::list<const Key*>;
  struct Entry {
    std::optional<settings_lite::Value> value;
    std::uint32_t tag = 0;
    // Where a missing entry stands in missing_order_; the list's end for an entry with a value.
    MissingOrder::iterator missing_at;
  };

  // Called once the changed data can be read from the stores, before the entries change.
  void NextGeneration();

  // A path text with its hash, kept so that a look through a bucket never hashes a text again.
  // Texts compare without regard to case, and so does the hash: the two must agree.
  struct Key {
    std::wstring text;
    std::size_t hash = 0;
  };
  struct KeyView {
    std::wstring_view text;
    std::size_t hash = 0;
  };
  static KeyView key_of(const std::wstring& text) { return KeyView{text, CiHash{}(text)}; }
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& key) const noexcept { return key.hash; }
    std::size_t operator()(const KeyView& key) const noexcept { return key.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const auto& left, const auto& right) const {
      return left.hash == right.hash && CiEqual{}(left.text, right.text);
    }
  };

  using Entries = std::unordered_map<Key, Entry, KeyHash, KeyEqual>;
  // Under the exclusive lock: the entry set, the missing ones kept in order and bounded.
  void Store(KeyView key, std::optional<settings_lite::Value> value, std::uint32_t tag);
  Entries::iterator Remove(Entries::iterator entry);

  const std::size_t max_missing_;
  mutable threading::read_mostly_mutex lock_;
  std::atomic<std::uint64_t> generation_;
  // Under lock_. The missing entries' keys, oldest first: a node's key stays where it is until
  // the node is erased, rehashing included.
  Entries entries_;
  MissingOrder missing_order_;
};

}  // namespace qel::settings
