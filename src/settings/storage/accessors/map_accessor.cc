/*
 * Keeps values in memory by section and key and reports their changes. Reads share lock_; writes
 * and deletes hold it alone and queue their records before releasing it, so records enter the
 * queue in the order of the changes. Delivery follows after the release.
 */
#include "settings/storage/accessors/map_accessor.h"

#include <mutex>
#include <utility>

#include "settings/storage/values/value_conversions.h"

namespace qel::settings_accessor {

std::optional<settings_lite::Value> MapAccessor::Read(std::wstring_view section, std::wstring_view key) {
  std::shared_lock lock(lock_);
  const auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

// Call without lock_ held: a callback may come back to this store, as a chain does when it reads
// again to judge a change, and would deadlock on the lock.
void MapAccessor::DeliverQueued() {
  reports_.deliver([this](const Change::Record& record) { notifyChange(record); });
}

void MapAccessor::Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) {
  {
    std::unique_lock lock(lock_);
    auto s = sections_.find(section);
    if (s == sections_.end()) s = sections_.emplace(std::wstring(section), Keys{}).first;
    auto k = s->second.find(key);
    // Stays empty for a new key, which is what makes the type below added.
    settings_lite::Value previous;
    if (k == s->second.end()) {
      s->second.emplace(std::wstring(key), value);
    } else {
      // Stored before the comparison, so the new value's is_default marker takes effect even when
      // no report follows.
      previous = std::exchange(k->second, value);
    }
    if (!Reporting() || settings_lite::equals(previous, value)) return;
    const ChangeType type = previous.index() == 0 ? ChangeType::added : ChangeType::modified;
    // Carries the caller's spelling of the key, which can differ in case from the stored one.
    reports_.queue({{type, std::wstring(section), std::wstring(key), value}});
  }
  DeliverQueued();
}

void MapAccessor::DeleteSection(std::wstring_view section) {
  {
    std::unique_lock lock(lock_);
    const auto s = sections_.find(section);
    if (s == sections_.end()) return;
    // Filled before the erase, because the key names live in the section being removed.
    std::vector<Change::Record> records;
    if (Reporting())
      for (const auto& entry : s->second)
        records.push_back({ChangeType::removed, std::wstring(section), entry.first, {}});
    sections_.erase(s);
    reports_.queue(std::move(records));
  }
  DeliverQueued();
}

void MapAccessor::DeleteKey(std::wstring_view section, std::wstring_view key) {
  {
    std::unique_lock lock(lock_);
    const auto s = sections_.find(section);
    if (s == sections_.end()) return;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return;
    // The section stays even when this was its last key; only DeleteSection removes it.
    s->second.erase(k);
    if (Reporting()) reports_.queue({{ChangeType::removed, std::wstring(section), std::wstring(key), {}}});
  }
  DeliverQueued();
}

std::vector<std::wstring> MapAccessor::Enumerate(std::wstring_view section) {
  std::vector<std::wstring> names;
  std::shared_lock lock(lock_);
  const auto s = sections_.find(section);
  if (s == sections_.end()) return names;
  for (const auto& entry : s->second) names.push_back(entry.first);
  return names;
}

// Counts sections, not keys, so a store whose keys were all deleted one by one still exists.
bool MapAccessor::StoreExists() {
  std::shared_lock lock(lock_);
  return !sections_.empty();
}

}  // namespace qel::settings_accessor
