#include "settings/storage/property_cache.h"

#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "root/nocase.h"
#include "settings/storage/values/value_conversions.h"

namespace qel::settings {
namespace {

std::atomic<std::uint64_t> last_generation{0};

std::uint64_t new_generation() { return last_generation.fetch_add(1) + 1; }

}  // namespace

PropertyCache::PropertyCache(std::size_t max_missing_entries)
    : max_missing_(max_missing_entries), generation_(new_generation()), entries_(8) {
  entries_.max_load_factor(1.0f);
}

void PropertyCache::NextGeneration() { generation_.store(new_generation()); }

std::uint32_t PropertyCache::Get(const PropertyPath& path, std::optional<settings_lite::Value>& value,
                                 std::uint32_t& tag) const {
  const KeyView key = key_of(path.GetText());  // 4317 for an invalid path
  std::shared_lock lock(lock_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return 3;
  value = found->second.value;
  tag = found->second.tag;
  return 0;
}

// Mended: a missing property was kept for good, so readers that named new ones (another
// process's requests among them) grew the cache without end.
void PropertyCache::Store(KeyView key, std::optional<settings_lite::Value> value, std::uint32_t tag) {
  auto [entry, inserted] = entries_.try_emplace(Key{std::wstring(key.text), key.hash});
  if (inserted) entry->second.missing_at = missing_order_.end();
  const bool was_missing = entry->second.missing_at != missing_order_.end();
  const bool missing = !value.has_value();
  entry->second.value = std::move(value);
  entry->second.tag = tag;
  if (was_missing == missing) return;
  if (was_missing) {
    missing_order_.erase(entry->second.missing_at);
    entry->second.missing_at = missing_order_.end();
    return;
  }
  entry->second.missing_at = missing_order_.insert(missing_order_.end(), &entry->first);
  while (missing_order_.size() > max_missing_) Remove(entries_.find(*missing_order_.front()));
}

PropertyCache::Entries::iterator PropertyCache::Remove(Entries::iterator entry) {
  if (entry->second.missing_at != missing_order_.end()) missing_order_.erase(entry->second.missing_at);
  return entries_.erase(entry);
}

void PropertyCache::Put(const PropertyPath& path, std::optional<settings_lite::Value> value, std::uint32_t tag) {
  const KeyView key = key_of(path.GetText());
  std::unique_lock lock(lock_);
  Store(key, std::move(value), tag);
}

bool PropertyCache::PutIfUnchanged(const PropertyPath& path, std::optional<settings_lite::Value> value,
                                   std::uint32_t tag, std::uint64_t generation) {
  const KeyView key = key_of(path.GetText());
  std::unique_lock lock(lock_);
  // A change moves the generation before it touches the entries, and those wait for this lock:
  // what is put here is either refused or seen (and replaced) by the change.
  if (generation_.load() != generation) return false;
  Store(key, std::move(value), tag);
  return true;
}

void PropertyCache::Erase(const PropertyPath& path) {
  const std::wstring& text = path.GetText();
  NextGeneration();
  std::unique_lock lock(lock_);
  if (!path.getKey().empty()) {
    if (const auto found = entries_.find(key_of(text)); found != entries_.end()) Remove(found);
    return;
  }
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const std::wstring& cached = entry->first.text;
    const bool below = cached.size() >= text.size() && nocase::compare(cached, text, text.size()) == 0;
    entry = below ? Remove(entry) : std::next(entry);
  }
}

void PropertyCache::Clear() {
  NextGeneration();
  std::unique_lock lock(lock_);
  missing_order_.clear();
  entries_.clear();
}

#if QEL_TEST_HOOKS
std::size_t PropertyCache::Size() const {
  std::shared_lock lock(lock_);
  return entries_.size();
}

std::size_t PropertyCache::MissingCount() const {
  std::shared_lock lock(lock_);
  return missing_order_.size();
}
#endif

std::optional<ChangeEntry> PropertyCache::makeEntry(std::uint32_t kind, const PropertyPath& path,
                                                    const std::optional<settings_lite::Value>& value) {
  if (kind == 1) return ChangeEntry{path, path.GetStoreType(), settings_lite::Value(), false};
  // Mended: the value was read again right here, under the dispatcher's cache lock and often on
  // a store's reporting thread, which took that lock a second time and re-entered the store
  // that was reporting. The entry is only marked; the service reads it again outside every lock.
  if (kind == 2) return ChangeEntry{path, path.GetStoreType(), value, value.has_value()};
  return std::nullopt;
}

std::optional<ChangeEntry> PropertyCache::Update(const PropertyChange& change, PropertyCache* cache) {
  const PropertyPath& path = change.path;
  if (cache == nullptr || !IsCachedAndWatchedType(path.GetStoreType()))
    return makeEntry(change.notify_kind, path, change.value);
  // Mended: a read that had read the store before this change and put its result after it
  // kept the old value cached until the next change. Moving the generation first refuses it.
  cache->NextGeneration();
  std::optional<settings_lite::Value> cached;
  std::uint32_t cached_tag = source_tag::not_found;
  if (cache->Get(path, cached, cached_tag) != 0) return makeEntry(change.notify_kind, path, change.value);
  if (!cached) {
    cache->Put(path, change.value, change.tag);
    return ChangeEntry{path, path.GetStoreType(), change.value, false};
  }
  if (cached_tag < change.tag) return std::nullopt;  // a less preferred source changed
  if (change.change_type >= 2) {
    cache->Erase(path);
    return makeEntry(change.notify_kind, path, cached);
  }
  cache->Put(path, change.value, change.tag);
  const bool same = change.value ? settings_lite::equals(*cached, *change.value) : false;
  if (same) return std::nullopt;
  return ChangeEntry{path, path.GetStoreType(), change.value, false};
}

void PropertyCache::ApplyLocalChange(const PropertyPath& path, const std::optional<settings_lite::Value>& value,
                                     std::uint32_t tag, PropertyCache* cache) {
  if (cache == nullptr || !IsCachedAndWatchedType(path.GetStoreType())) return;
  if (path.getKey().empty()) {
    cache->Erase(path);
    return;
  }
  const std::uint32_t change_type = value ? 1 : 2;
  Update(PropertyChange{0, path, value, tag, change_type}, cache);
}

}  // namespace qel::settings
