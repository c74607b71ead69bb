// An ordered chain of accessors: reads come from the first store that has a value, and only
// changes that alter what a reader of the chain sees are reported. Writes and deletes reach a
// chain of exactly one store.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "settings/storage/accessors/accessor.h"
#include "settings/storage/keys.h"
#include "settings/storage/report_link.h"

namespace qel::settings_accessor {

class aggregating_accessor : public AccessorBase {
 public:
  aggregating_accessor();
  // Detaches every child's callback first, so that no child starts another report into the
  // chain, then waits for the reports in progress: a child that took its callback before (a
  // watcher thread calls a copy) and calls it later reaches nothing.
  ~aggregating_accessor() override;

  // Appends the child (the chain keeps it alive) and installs the chain's change handling in it.
  void AddAccessor(std::shared_ptr<AccessorBase> child);

  // The first child's value in order; a child whose read throws before one answered fails the
  // read with its exception (it may hold the value). The answer is
  // recorded while watching, so that later changes can be judged.
  std::optional<settings_lite::Value> Read(std::wstring_view section, std::wstring_view key) override;
  // With other than one child: std::runtime_error "Operation not supported".
  void Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) override;
  void DeleteSection(std::wstring_view section) override;
  void DeleteKey(std::wstring_view section, std::wstring_view key) override;
  // The children's names in child order, each name once (compared with case).
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;
  void StopWatching() override;
  void StopNotifying() override;
  void SetChangeCallback(const ChangeCallback& callback) override;

  // Reports, through `fresh`'s callback, every recorded answer of `old` that `fresh` now reads
  // differently, and lets `fresh` follow its stores when `old` was used.
  friend void Refresh(aggregating_accessor& fresh, aggregating_accessor& old);

 private:
  struct Answer {
    std::wstring section, key;  // as the read was made
    std::size_t position = 0;   // the child that answered
    std::optional<settings_lite::Value> value;
  };

  std::shared_ptr<AccessorBase> OnlyChild();
  void OnChildChange(std::size_t position, ChangeType type, std::wstring_view section, std::wstring_view key,
                     const settings_lite::Value& value);
  void Report(ChangeType type, std::wstring_view section, std::wstring_view key, const settings_lite::Value& value);
  static std::wstring RecordKey(std::wstring_view section, std::wstring_view key);

  // Lock order: link lock, callback lock, children lock, record lock.
  // What the children's callbacks reach: the chain while it lives.
  const std::shared_ptr<ReportLink<aggregating_accessor>> link_;
  std::shared_mutex children_lock_;
  std::vector<std::shared_ptr<AccessorBase>> children_;
  std::mutex record_lock_;
  std::unordered_map<std::wstring, Answer, settings::CiHash, settings::CiEqual> record_;
  std::shared_mutex callback_lock_;
  ChangeCallback callback_;
  std::atomic<bool> used_{false};
};

}  // namespace qel::settings_accessor
