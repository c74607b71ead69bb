// Stands for another module of the process ("tasks.dll") that exports its per-thread registry.
// Its registry is its own small implementation, so that a caller can tell which one it got.
#include <algorithm>
#include <vector>

#include "tasklib/cancellation/this_task.h"

namespace {

using namespace qel::tasklib;

// Keeps a separate list of cancellation entries for each thread and answers for it through one
// registry object shared by the process. That object holds no data: its methods go to the calling
// thread's list, so they need no lock and see only what that thread pushed. Entries are plain
// pointers that are not owned, so each must stay alive until it is popped.
std::vector<cancellation_ifc*>& stack() {
  thread_local std::vector<cancellation_ifc*> entries;
  return entries;
}

class module_registry final : public this_task_cancellation_ifc_3 {
 public:
  // Each cast picks the base before the pointer becomes void*, since the caller turns it back into
  // exactly that type.
  void* query_interface(const interface_id& iid) override {
    if (iid == this_task_cancellation_ifc_3::id) return static_cast<this_task_cancellation_ifc_3*>(this);
    if (iid == this_task_cancellation_ifc_2::id) return static_cast<this_task_cancellation_ifc_2*>(this);
    if (iid == this_task_cancellation_ifc::id) return static_cast<this_task_cancellation_ifc*>(this);
    if (iid == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
    return nullptr;
  }
  void push(cancellation_ifc* entry) override { stack().push_back(entry); }
  // The argument is ignored and the newest entry goes: after pushing a then b, pop(a) removes b.
  void pop(cancellation_ifc*) override {
    if (!stack().empty()) stack().pop_back();
  }
  cancellation_ifc* outermost() override { return stack().empty() ? nullptr : stack().front(); }
  cancellation_ifc* innermost() override { return stack().empty() ? nullptr : stack().back(); }
  bool has_any() override { return !stack().empty(); }
  bool is_cancelled() override {
    return std::any_of(stack().begin(), stack().end(), [](cancellation_ifc* e) { return e->is_cancelled(); });
  }
  void cancel_innermost() override {
    if (auto* top = innermost()) top->cancel();
  }
  void add_callback_to_all(cancellation_callback* c) override {
    for (auto* e : stack()) e->add_callback(c);
  }
  void remove_callback_from_all(cancellation_callback* c) override {
    for (auto* e : stack()) e->remove_callback(c);
  }
  // Returns at once, whatever the duration.
  bool sleep(std::uint32_t) override { return is_cancelled(); }
  sleep_ifc* get_sleeper() override { return nullptr; }
  bool contains(cancellation_ifc* entry) override {
    return std::find(stack().begin(), stack().end(), entry) != stack().end();
  }
};

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it.
extern "C" [[gnu::visibility("default")]] this_task_cancellation_ifc* get_this_taskcancellation() {
  static module_registry registry;
  return &registry;
}
