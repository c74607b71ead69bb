// What the callbacks that an owner hands out reach: the owner while it lives. A callback keeps
// the link (a shared object), not the owner; a report holds the link's lock shared for its whole
// run, and the owner closes the link before it goes, which waits for the reports in progress. A
// report that starts later, through a callback someone copied before or still holds (an accessor
// that outlives its owner, a handler that event routing runs without waiting for it), reaches
// nothing.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qel::settings_accessor {

template <typename Owner>
class ReportLink {
 public:
  explicit ReportLink(Owner* owner) : owner_(owner) {}
  ReportLink(const ReportLink&) = delete;
  ReportLink& operator=(const ReportLink&) = delete;

  static std::shared_ptr<ReportLink> Make(Owner* owner) { return std::make_shared<ReportLink>(owner); }

  // Calls report(owner) while the owner lives, under the shared lock.
  template <typename F>
  void Report(F&& report) {
    std::shared_lock lock(lock_);
    if (owner_ != nullptr) report(*owner_);
  }
  // Called by the owner as it goes: no report reaches it afterwards.
  void Close() {
    std::unique_lock lock(lock_);
    owner_ = nullptr;
  }

 private:
  std::shared_mutex lock_;
  Owner* owner_;  // under lock_
};

}  // namespace qel::settings_accessor
