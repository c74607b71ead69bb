// The in-memory store behind the "mem" scheme: sections of keys, names compared without regard
// to case. Changes are reported after the lock is released, on a writing thread, in the order
// the writes were made (ordered_reports.h).
#pragma once

#include <shared_mutex>
#include <unordered_map>

#include "settings/storage/accessors/accessor.h"
#include "settings/storage/accessors/ordered_reports.h"
#include "settings/storage/keys.h"

namespace qel::settings_accessor {

class MapAccessor : public AccessorBase {
 public:
  MapAccessor() : AccessorBase(kRead | kWrite) {}

  std::optional<settings_lite::Value> Read(std::wstring_view section, std::wstring_view key) override;
  // Reports added or modified when the value changed (qel::settings_lite::equals).
  void Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) override;
  // One removal per key of the section; nothing for a missing section.
  void DeleteSection(std::wstring_view section) override;
  // The section stays, even when it becomes empty.
  void DeleteKey(std::wstring_view section, std::wstring_view key) override;
  // In no defined order.
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;
  // The store lives in memory only: it exists once it holds a section.
  bool StoreExists() override;

 private:
  using Keys = std::unordered_map<std::wstring, settings_lite::Value, settings::CiHash, settings::CiEqual>;
  using Sections = std::unordered_map<std::wstring, Keys, settings::CiHash, settings::CiEqual>;

  bool Reporting() const { return notifying() && HasChangeCallback(); }
  void DeliverQueued();

  std::shared_mutex lock_;
  Sections sections_;  // under lock_
  // Mended: two writers of one key could report in the other order than they wrote, and the
  // read cache kept the older value. Records are queued under lock_ and delivered in turn.
  ordered_reports reports_;
};

}  // namespace qel::settings_accessor
