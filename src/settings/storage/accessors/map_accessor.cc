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

void MapAccessor::Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) {
  settings_lite::Value previous;
  {
    std::unique_lock lock(lock_);
    auto s = sections_.find(section);
    if (s == sections_.end()) s = sections_.emplace(std::wstring(section), Keys{}).first;
    auto k = s->second.find(key);
    if (k == s->second.end()) {
      s->second.emplace(std::wstring(key), value);
    } else {
      previous = std::exchange(k->second, value);
    }
  }
  if (!Reporting() || settings_lite::equals(previous, value)) return;
  const ChangeType type = previous.index() == 0 ? ChangeType::added : ChangeType::modified;
  notifyChange({type, std::wstring(section), std::wstring(key), value});
}

void MapAccessor::DeleteSection(std::wstring_view section) {
  std::vector<Change::Record> records;
  {
    std::unique_lock lock(lock_);
    const auto s = sections_.find(section);
    if (s == sections_.end()) return;
    if (Reporting())
      for (const auto& entry : s->second)
        records.push_back({ChangeType::removed, std::wstring(section), entry.first, {}});
    sections_.erase(s);
  }
  for (const auto& record : records) notifyChange(record);
}

void MapAccessor::DeleteKey(std::wstring_view section, std::wstring_view key) {
  Change::Record record{ChangeType::removed, std::wstring(section), std::wstring(key), {}};
  bool report = false;
  {
    std::unique_lock lock(lock_);
    const auto s = sections_.find(section);
    if (s == sections_.end()) return;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return;
    s->second.erase(k);
    report = Reporting();
  }
  if (report) notifyChange(record);
}

std::vector<std::wstring> MapAccessor::Enumerate(std::wstring_view section) {
  std::vector<std::wstring> names;
  std::shared_lock lock(lock_);
  const auto s = sections_.find(section);
  if (s == sections_.end()) return names;
  for (const auto& entry : s->second) names.push_back(entry.first);
  return names;
}

bool MapAccessor::StoreExists() {
  std::shared_lock lock(lock_);
  return !sections_.empty();
}

}  // namespace qel::settings_accessor
