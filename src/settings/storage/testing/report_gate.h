// Holds one change report of a store while newer ones go on, so that a test decides the order in
// which two reports of one value meet the callback. Once armed, the first report of the key with
// the held value waits, before it reaches the callback, until either a report of the key with
// the release value has been delivered (the newer report overtook it) or another thread left its
// records to the delivery that is held (the newer report waits its turn). Installed as the
// accessors' report hook for as long as it lives; used by the tests and by the writer process.
// The held report has passed once its callback returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "settings/storage/accessors/accessor.h"
#include "settings/storage/accessors/ordered_reports.h"
#include "settings/storage/values/value_conversions.h"

namespace qel::settings::testing {

class ReportGate {
 public:
  enum class State { idle, armed, holding, released, passed, timed_out };

  // The hooks share the gate's state: a reporting thread may still be inside a call of a hook,
  // or about to make the call after its callback, when the gate goes.
  ReportGate() : core_(std::make_shared<Core>()) {
    settings_accessor::AccessorBase::SetReportHook([core = core_](const settings_accessor::Change::Record& record,
                                                                  bool delivered) { core->Seen(record, delivered); });
    settings_accessor::ordered_reports::set_left_to_other_hook([core = core_] { core->ReleaseHeld(); });
  }
  ~ReportGate() {
    settings_accessor::ordered_reports::set_left_to_other_hook(nullptr);
    settings_accessor::AccessorBase::SetReportHook(nullptr);
  }
  ReportGate(const ReportGate&) = delete;
  ReportGate& operator=(const ReportGate&) = delete;

  // Section and key as the store reports them ("A/B" for a nested section), values as text.
  void Arm(std::wstring section, std::wstring key, std::wstring held, std::wstring release) {
    core_->Arm(std::move(section), std::move(key), std::move(held), std::move(release));
  }
  State Current() { return core_->Current(); }
  // Whether the gate came to `state` within the limit.
  bool WaitFor(State state, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return core_->WaitFor(state, limit);
  }

 private:
  class Core {
   public:
    void Arm(std::wstring section, std::wstring key, std::wstring held, std::wstring release) {
      std::lock_guard guard(lock_);
      section_ = std::move(section);
      key_ = std::move(key);
      held_ = std::move(held);
      release_ = std::move(release);
      state_ = State::armed;
      changed_.notify_all();
    }
    State Current() {
      std::lock_guard guard(lock_);
      return state_;
    }
    bool WaitFor(State state, std::chrono::milliseconds limit) {
      std::unique_lock guard(lock_);
      return changed_.wait_for(guard, limit, [&] { return state_ == state; });
    }
    void Seen(const settings_accessor::Change::Record& record, bool delivered) {
      std::unique_lock guard(lock_);
      if (record.section != section_ || record.key != key_ || record.value.index() == 0) return;
      const std::wstring text = settings_lite::to_wstring(record.value);
      if (!delivered && state_ == State::armed && text == held_) {
        state_ = State::holding;
        changed_.notify_all();
        if (!changed_.wait_for(guard, std::chrono::seconds(20), [&] { return state_ != State::holding; }))
          state_ = State::timed_out;
        changed_.notify_all();
        return;
      }
      if (delivered && state_ == State::holding && text == release_) {
        state_ = State::released;
        changed_.notify_all();
      } else if (delivered && state_ == State::released && text == held_) {
        state_ = State::passed;
        changed_.notify_all();
      }
    }
    void ReleaseHeld() {
      std::lock_guard guard(lock_);
      if (state_ != State::holding) return;
      state_ = State::released;
      changed_.notify_all();
    }

   private:
    std::mutex lock_;  // guards every member below
    std::condition_variable changed_;
    State state_ = State::idle;
    std::wstring section_, key_, held_, release_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace qel::settings::testing
