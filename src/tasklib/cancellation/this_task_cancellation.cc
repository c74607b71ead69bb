#include "tasklib/cancellation/this_task_cancellation.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/libloaderapi.h"
#include "platform/synchapi.h"

namespace qel::tasklib::cancelation_ifc_impl {
namespace {

// The calling thread's stack, bottom first.
std::vector<cancellation_ifc*>& stack() {
  thread_local std::vector<cancellation_ifc*> entries;
  return entries;
}

}  // namespace

void* this_task_cancellation::query_interface(const interface_id& iid) {
  if (iid == this_task_cancellation_ifc_3::id) return static_cast<this_task_cancellation_ifc_3*>(this);
  if (iid == this_task_cancellation_ifc_2::id) return static_cast<this_task_cancellation_ifc_2*>(this);
  if (iid == this_task_cancellation_ifc::id) return static_cast<this_task_cancellation_ifc*>(this);
  if (iid == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
  return nullptr;
}

void this_task_cancellation::push(cancellation_ifc* entry) { stack().push_back(entry); }

void this_task_cancellation::pop(cancellation_ifc*) {
  auto& entries = stack();
  if (entries.empty()) return;
  entries.pop_back();
  // An emptied stack is gone: give its memory back, as a thread may run no task for a long time.
  if (entries.empty()) entries.shrink_to_fit();
}

cancellation_ifc* this_task_cancellation::outermost() {
  const auto& entries = stack();
  return entries.empty() ? nullptr : entries.front();
}

cancellation_ifc* this_task_cancellation::innermost() {
  const auto& entries = stack();
  return entries.empty() ? nullptr : entries.back();
}

bool this_task_cancellation::has_any() { return !stack().empty(); }

// A plain loop: a worker's stack holds two entries, which the library's unrolled search would
// reach through its remainder path (every body asks before it starts).
bool this_task_cancellation::is_cancelled() {
  for (cancellation_ifc* entry : stack())
    if (entry->is_cancelled()) return true;
  return false;
}

void this_task_cancellation::cancel_innermost() {
  if (cancellation_ifc* top = innermost()) top->cancel();
}

namespace {

// Both walk a copy: a callback that runs at once (its source is already cancelled) may start
// nested work on this thread, which pushes and pops. Every run registers one, and stacks are
// shallow (a worker and its task): a short copy stays on the stack.
template <typename Action>
void for_each_entry_of_copy(const std::vector<cancellation_ifc*>& entries, Action action) {
  constexpr std::size_t kShallow = 8;
  if (entries.size() > kShallow) {
    const std::vector<cancellation_ifc*> copy = entries;
    for (cancellation_ifc* entry : copy) action(entry);
    return;
  }
  std::array<cancellation_ifc*, kShallow> copy{};
  const std::size_t count = entries.size();
  std::copy(entries.begin(), entries.end(), copy.begin());
  for (std::size_t i = 0; i < count; ++i) action(copy[i]);
}

}  // namespace

void this_task_cancellation::add_callback_to_all(cancellation_callback* callback) {
  for_each_entry_of_copy(stack(), [callback](cancellation_ifc* entry) { entry->add_callback(callback); });
}

void this_task_cancellation::remove_callback_from_all(cancellation_callback* callback) {
  for_each_entry_of_copy(stack(), [callback](cancellation_ifc* entry) { entry->remove_callback(callback); });
}

bool this_task_cancellation::sleep(std::uint32_t milliseconds) {
  if (is_cancelled()) return true;
  if (sleep_ifc* sleeper = get_sleeper()) {
    sleeper->sleep(milliseconds);
    return is_cancelled();
  }
  platform::Sleep(milliseconds);
  return false;
}

sleep_ifc* this_task_cancellation::get_sleeper() {
  for (cancellation_ifc* entry : stack())
    if (auto* sleeper = query<sleep_ifc>(entry)) return sleeper;
  return nullptr;
}

bool this_task_cancellation::contains(cancellation_ifc* entry) {
  const auto& entries = stack();
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

namespace {

using get_registry_function = this_task_cancellation_ifc* (*)();

}  // namespace

this_task_cancellation_instance::this_task_cancellation_instance()
    : local_(std::make_unique<this_task_cancellation>()) {
  if (platform::GetModuleHandleExW(0, L"tasks.dll", &module_) == platform::FALSE) {
    module_ = nullptr;
  } else if (auto export_address = platform::GetProcAddress(module_, "get_this_taskcancellation")) {
    exported_ = reinterpret_cast<get_registry_function>(export_address)();
  }
  tasklib::detail::g_living_registry.store(registry(), std::memory_order_release);
}

this_task_cancellation_instance::~this_task_cancellation_instance() {
  tasklib::detail::g_living_registry.store(nullptr, std::memory_order_release);
  local_.reset();
  if (module_ != nullptr) platform::FreeLibrary(module_);  // a failure changes nothing for us
}

}  // namespace qel::tasklib::cancelation_ifc_impl
