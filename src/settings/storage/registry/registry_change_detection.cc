/*
 * Keeps a snapshot of the store's keys, sorted by path, with a hash for each value, and turns
 * differences between it and the registry into added, modified and removed records for the
 * callback. on_root_key fills it without reporting; after that a value signal compares one key, an
 * added key loads its subtree and a removed key drops its entries. The store's own changes enter
 * through record_own_changes unreported, so the signal they cause finds nothing new. Each of these
 * entry points holds snapshot_lock_ to its end, also during the callback, and the helpers rely on
 * that.
 */
#include "settings/storage/registry/registry_change_detection.h"

#include <algorithm>

#include "log/log_client.h"
#include "root/registry.h"
#include "settings/storage/registry/registry_paths.h"
#include "settings/storage/registry/registry_values.h"

#define QEL_SITE QEL_LOG_SITE("reg_access", "6D41B208")

namespace qel::settings_accessor {
namespace p = qel::platform;
using registry_paths::held;
using registry_paths::join;
using registry_paths::kWatchAccess;
using registry_paths::section_of;

namespace {

// The first UTF-16 unit of a character: a supplementary one begins with its high surrogate.
std::uint32_t first_unit(wchar_t c) {
  // Matters where wchar_t has 32 bits: U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D.
  const auto code = static_cast<std::uint32_t>(c);
  return code < 0x10000 ? code : 0xD800 + ((code - 0x10000) >> 10);
}

// Order by UTF-16 units; a text before a longer one that begins with it.
bool utf16_less(std::wstring_view left, std::wstring_view right) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (left[i] == right[i]) continue;
    const std::uint32_t l = first_unit(left[i]), r = first_unit(right[i]);
    // Comparing code points would put U+FF5E before U+1F600, while by units 0xD83D comes before
    // 0xFF5E. Characters that share a high surrogate, such as U+1F600 and U+1F601, fall back to
    // the code point, which orders them as their low surrogates would.
    return l != r ? l < r : left[i] < right[i];
  }
  return left.size() < right.size();
}

// Gives the first value not below the name, which is where a new one must go to keep the order;
// the caller still has to compare names to know whether it was found.
template <typename Values>
auto value_position(Values& values, std::wstring_view name) {
  return std::lower_bound(values.begin(), values.end(), name,
                          [](const auto& value, std::wstring_view wanted) { return utf16_less(value.name, wanted); });
}

}  // namespace

registry_value_change_detection::key_data* registry_value_change_detection::find(std::wstring_view path) {
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), path, [](const key_data& key, std::wstring_view wanted) {
    return utf16_less(key.path, wanted);
  });
  return at != keys_.end() && at->path == path ? &*at : nullptr;
}

// Returns the entry already there or the new one, as an index because a later insertion can move
// the elements and leave a pointer dangling.
std::size_t registry_value_change_detection::insert(std::wstring_view path) {
  auto at = std::lower_bound(keys_.begin(), keys_.end(), path, [](const key_data& key, std::wstring_view wanted) {
    return utf16_less(key.path, wanted);
  });
  if (at == keys_.end() || at->path != path) at = keys_.insert(at, key_data{std::wstring(path), {}});
  return static_cast<std::size_t>(at - keys_.begin());
}

// A key that the store's own writes already put into the snapshot is compared rather than
// loaded again, so that a value the store wrote into a new nested section is not reported a
// second time as part of the new subtree.
void registry_value_change_detection::load_key(const std::wstring& path, p::HKEY key, ChangeRecords* records) {
  if (key_data* known = find(path)) {
    compare_key(static_cast<std::size_t>(known - keys_.data()), key, records);
  } else {
    const std::size_t entry = insert(path);
    const std::wstring section = section_of(path);
    registry::walk_all_values_custom(held(key), [&](const registry::custom_raw_value_view& raw) {
      auto& values = keys_[entry].values;
      values.insert(value_position(values, raw.name), value_data{raw.name, hash_data(raw.data)});
      if (records) records->push_back({ChangeType::added, section, std::wstring(raw.name), parse_raw(raw)});
      return true;
    });
  }
  for (const std::wstring& name : registry::enum_subkeys(held(key))) {
    const registry::opened_key subkey = registry::open_key(registry::key_location(key, name, kWatchAccess));
    load_key(join(path, name), subkey.get(), records);
  }
}

bool registry_value_change_detection::compare_key(std::size_t entry, p::HKEY key, ChangeRecords* records) {
  const std::wstring section = section_of(keys_[entry].path);
  std::vector<std::wstring> present;  // sorted
  ChangeRecords found;
  const bool complete = registry::walk_all_values_custom(held(key), [&](const registry::custom_raw_value_view& raw) {
    auto& values = keys_[entry].values;
    const std::uint64_t hash = hash_data(raw.data);
    const auto at = value_position(values, raw.name);
    if (at == values.end() || at->name.view() != raw.name) {
      values.insert(at, value_data{raw.name, hash});
      found.push_back({ChangeType::added, section, std::wstring(raw.name), parse_raw(raw)});
    } else if (at->hash != hash) {
      at->hash = hash;
      found.push_back({ChangeType::modified, section, std::wstring(raw.name), parse_raw(raw)});
    }
    present.insert(std::lower_bound(present.begin(), present.end(), raw.name, utf16_less), std::wstring(raw.name));
    return true;
  });
  // Mended: an incomplete walk would report every value removed and the next one all of them
  // added again; the signal of the value that vanished brings the right records.
  if (!complete) return false;
  auto& values = keys_[entry].values;
  // Every name walked is in the snapshot by now, so a larger snapshot means removals. With a and b
  // cached and b and c in the registry, c was added, making 3 against 2, and a is removed.
  if (values.size() > present.size()) {
    std::erase_if(values, [&](const value_data& value) {
      if (std::binary_search(present.begin(), present.end(), value.name.view(), utf16_less)) return false;
      found.push_back({ChangeType::removed, section, std::wstring(value.name.view()), settings_lite::Value()});
      return true;
    });
  }
  if (records) records->insert(records->end(), found.begin(), found.end());
  return true;
}

void registry_value_change_detection::distribute_changes(const ChangeRecords& records) {
  if (records.empty()) return;
  try {
    // The snapshot is already up to date here, so records whose callback throws are not sent
    // again.
    callback_(records);
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e,
                      "Exception caught while distributing registry change notification");
  }
}

void registry_value_change_detection::on_root_key(p::HKEY key) {
  std::lock_guard lock(snapshot_lock_);
  // A rebuild starts afresh: what changed while the watch was broken goes unreported.
  keys_.clear();
  // Null records: what the store holds at the start is the baseline, not a change.
  load_key(L"", key, nullptr);
}

void registry_value_change_detection::on_value_changed(std::wstring_view path, p::HKEY key) {
  std::lock_guard lock(snapshot_lock_);
  key_data* known = find(path);
  if (known == nullptr) {
    log::Stream(log::level::warning, QEL_SITE)
        << "received value changed notification for a key(" << path << ") that is not cached";
    return;
  }
  ChangeRecords records;
  compare_key(static_cast<std::size_t>(known - keys_.data()), key, &records);
  distribute_changes(records);
}

void registry_value_change_detection::on_key_added(std::wstring_view path, p::HKEY key) {
  std::lock_guard lock(snapshot_lock_);
  if (find(path) != nullptr) {
    log::Stream(log::level::warning, QEL_SITE) << "key already cached for path " << path;
    return;
  }
  ChangeRecords records;
  // After an own write to a/b/c the snapshot can have a\b\c but not a\b. The signal for a\b then
  // loads that key and merely compares a\b\c, so the own value is not reported again.
  load_key(std::wstring(path), key, &records);
  distribute_changes(records);
}

void registry_value_change_detection::on_key_removed(std::wstring_view path) {
  std::lock_guard lock(snapshot_lock_);
  // The trailing "\" keeps a key such as "ab" when "a" goes.
  const std::wstring prefix = std::wstring(path) + L"\\";
  // The subtree need not lie together: "a b" sorts between "a" and "a\c", so every entry is
  // tested. The stable form keeps the remaining keys sorted for the binary searches.
  const auto gone = std::stable_partition(keys_.begin(), keys_.end(), [&](const key_data& key) {
    return key.path != path && !key.path.starts_with(prefix);
  });
  if (gone == keys_.end()) {
    log::Stream(log::level::warning, QEL_SITE) << "none of the cached keys matched for deletion of " << path;
    return;
  }
  ChangeRecords records;
  for (auto key = gone; key != keys_.end(); ++key)
    for (const value_data& value : key->values)
      records.push_back({ChangeType::removed, section_of(key->path), std::wstring(value.name.view()), {}});
  keys_.erase(gone, keys_.end());
  distribute_changes(records);
}

void registry_value_change_detection::record_own_changes(const ChangeRecords& records) {
  std::lock_guard lock(snapshot_lock_);
  for (const Change::Record& record : records) {
    const std::wstring path = registry_paths::subkey_of(record.section);
    if (record.type == ChangeType::removed) {
      // The key entry stays even when its last value goes: the key may still exist, and when its
      // removal is signalled, an empty entry yields no record.
      if (key_data* known = find(path)) {
        const auto at = value_position(known->values, record.key);
        if (at != known->values.end() && at->name.view() == record.key) known->values.erase(at);
      }
      continue;
    }
    auto& values = keys_[insert(path)].values;
    // Must equal the hash_data of the bytes the registry will hold, or the next comparison reports
    // this write as modified.
    const std::uint64_t hash = hash_value(record.value);
    const auto at = value_position(values, record.key);
    if (at != values.end() && at->name.view() == record.key) {
      at->hash = hash;
    } else {
      values.insert(at, value_data{std::wstring_view(record.key), hash});
    }
  }
}

}  // namespace qel::settings_accessor
