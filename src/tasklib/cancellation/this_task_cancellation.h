// This module's own per-thread task registry and the process-wide instance that picks the
// registry every user shares.
#pragma once

#include <atomic>
#include <memory>

#include "platform/windef.h"
#include "tasklib/cancellation/this_task.h"

namespace qel::tasklib::cancelation_ifc_impl {

// Every thread's stack is thread-local: only the owning thread ever reads or changes it, so no
// lock guards it. A thread "has" a stack from its first push until the pop that empties it.
class this_task_cancellation final : public this_task_cancellation_ifc_3 {
 public:
  void* query_interface(const interface_id& iid) override;
  void push(cancellation_ifc* entry) override;
  void pop(cancellation_ifc* entry) override;
  cancellation_ifc* outermost() override;
  cancellation_ifc* innermost() override;
  bool has_any() override;
  bool is_cancelled() override;
  void cancel_innermost() override;
  void add_callback_to_all(cancellation_callback* callback) override;
  void remove_callback_from_all(cancellation_callback* callback) override;
  bool sleep(std::uint32_t milliseconds) override;
  sleep_ifc* get_sleeper() override;
  bool contains(cancellation_ifc* entry) override;
};

// Holds a reference to "tasks.dll" while that module is loaded and uses the registry it exports
// ("get_this_taskcancellation"), so that its tasks and ours share one registry; else the local one.
class this_task_cancellation_instance {
 public:
  this_task_cancellation_instance();
  this_task_cancellation_instance(const this_task_cancellation_instance&) = delete;
  this_task_cancellation_instance& operator=(const this_task_cancellation_instance&) = delete;
  ~this_task_cancellation_instance();

  this_task_cancellation_ifc* registry() const { return exported_ != nullptr ? exported_ : local_.get(); }

 private:
  platform::HMODULE module_ = nullptr;
  this_task_cancellation_ifc* exported_ = nullptr;
  std::unique_ptr<this_task_cancellation> local_;
};

}  // namespace qel::tasklib::cancelation_ifc_impl
