// The one interface through which every settings store is reached: values by section and key,
// deletes, key lists, and one change callback for the store's changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_test_hooks.h"
#include "settings/settings_value.h"

namespace qel::settings_accessor {

enum class ChangeType : std::uint32_t {
  added = 0,     // the key had no value before
  modified = 1,  // it had one and now has another
  removed = 2,   // it has none any more; the reported value is empty
};

// (type, section, key, value); the views live only during the call.
using ChangeCallback =
    std::function<void(ChangeType, std::wstring_view, std::wstring_view, const settings_lite::Value&)>;

struct Change {
  struct Record {
    ChangeType type = ChangeType::added;
    std::wstring section;  // levels separated by "/"
    std::wstring key;
    settings_lite::Value value;  // empty for a removal
  };
};

class AccessorBase {
 public:
  static constexpr std::uint32_t kRead = 1;
  static constexpr std::uint32_t kWrite = 2;

  explicit AccessorBase(std::uint32_t access) : access_(access) {}
  virtual ~AccessorBase() = default;
  AccessorBase(const AccessorBase&) = delete;
  AccessorBase& operator=(const AccessorBase&) = delete;

  // A missing section or key is no error: an empty optional, an empty list.
  virtual std::optional<settings_lite::Value> Read(std::wstring_view section, std::wstring_view key) = 0;
  virtual void Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) = 0;
  virtual void DeleteSection(std::wstring_view section) = 0;
  virtual void DeleteKey(std::wstring_view section, std::wstring_view key) = 0;
  virtual std::vector<std::wstring> Enumerate(std::wstring_view section) = 0;
  // Whether the store is there to be read (an ini file, a registry key, a store that holds
  // anything); a store without such a form always is.
  virtual bool StoreExists() { return true; }
  // Nobody needs the store followed any more; the flags are only ever cleared.
  virtual void StopWatching() { watching_ = false; }
  virtual void StopNotifying() { notifying_ = false; }
  // Replaces the callback; the previous one is destroyed.
  virtual void SetChangeCallback(const ChangeCallback& callback);

  std::uint32_t access() const { return access_; }
  bool watching() const { return watching_; }
  bool notifying() const { return notifying_; }

#if QEL_TEST_HOOKS
  // Called on the reporting thread with each record before it reaches a callback (`delivered`
  // false) and after the callback returned (true), so that a test can hold one report while
  // others go on (null: none).
  using ReportHook = std::function<void(const Change::Record& record, bool delivered)>;
  static void SetReportHook(ReportHook hook);
#endif

 protected:
  bool HasChangeCallback() const;
  // Calls the callback with the record's fields. A qel::exceptions::error of the callback is
  // dropped; other exceptions reach the caller of the operation.
  void notifyChange(const Change::Record& record) const;

 private:
  const std::uint32_t access_;
  // The callback is replaced from other threads than those that report (a chain clearing its
  // children's callbacks), so the swap and the copy taken for a report hold a short lock. A
  // report in progress may still call the previous callback after a swap: what a callback
  // names must outlive such a call (a chain's go through a link it closes when it goes).
  mutable std::mutex callback_lock_;
  ChangeCallback callback_;
  std::atomic<bool> watching_{true};
  std::atomic<bool> notifying_{true};
};

}  // namespace qel::settings_accessor
