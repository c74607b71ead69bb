/*
 * Keeps process-wide lists of injected failures, actions and live call counters, and answers the
 * layer's checks from them through next_injected. Each registration installs next_injected as the
 * failure source, adds its entry under g_lock and raises g_any or g_counters, which next_injected
 * reads before it takes the lock. For one call the counters advance first, then an action runs,
 * then a failure is looked up.
 */
#include "platform/testing/fault_injection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/detail/faults.h"

namespace qel::platform::testing {
struct counter_access {
  // Allocated once and never deleted, so the list can still be used while static objects are
  // destroyed at exit.
  static std::vector<call_counter*>& counters() {
    static auto* list = new std::vector<call_counter*>;
    return *list;
  }
  // Under g_lock.
  static void count(std::string_view function, std::string_view subject) {
    for (call_counter* counter : counters())
      if (counter->function_ == function && subject.find(counter->subject_part_) != std::string_view::npos)
        ++counter->count_;
  }
  static int value(const call_counter& counter) { return counter.count_; }
};

namespace {

struct injection {
  std::string function;
  std::string subject_part;
  DWORD error;
  int remaining;  // < 0: unlimited
};

struct action {
  std::string function;
  std::string subject_part;
  std::function<void()> run;
  int remaining;  // < 0: unlimited
};

// Stays true after the last entry is used up, until clear_failures(); until then calls take the
// lock and find nothing.
std::atomic<bool> g_any{false};
std::atomic<int> g_counters{0};
std::mutex g_lock;
std::vector<injection>& injections() {
  static auto* list = new std::vector<injection>;
  return *list;
}
std::vector<action>& actions() {
  static auto* list = new std::vector<action>;
  return *list;
}

// Under g_lock: the action for this call, consuming one use; empty when there is none.
std::function<void()> take_action(std::string_view function, std::string_view subject) {
  auto& list = actions();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->function != function || subject.find(it->subject_part) == std::string_view::npos) continue;
    // Copied out because the erase below destroys the element that holds it.
    std::function<void()> run = it->run;
    // With remaining at 2, the first match leaves 1 and the second reaches 0 and erases the entry.
    // A negative count is left as it is.
    if (it->remaining > 0 && --it->remaining == 0) list.erase(it);
    return run;
  }
  return {};
}

// The layer's failure source while this library is linked: the first matching injection.
std::optional<DWORD> next_injected(std::string_view function, std::string_view subject) {
  if (!g_any.load(std::memory_order_relaxed) && g_counters.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::unique_lock guard(g_lock);
  counter_access::count(function, subject);
  // Run without the lock: an action may stop the thread or end the process.
  if (const std::function<void()> run = take_action(function, subject)) {
    // g_lock is not recursive, so an action that injects something or reaches another checked call
    // would deadlock if it were still held.
    guard.unlock();
    run();
    guard.lock();
  }
  // Searched after the action has run, so a failure that the action itself injects can already
  // apply to this call.
  auto& list = injections();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->function != function || subject.find(it->subject_part) == std::string_view::npos) continue;
    const DWORD error = it->error;
    if (it->remaining > 0 && --it->remaining == 0) list.erase(it);
    return error;
  }
  return std::nullopt;
}

}  // namespace

void inject_failure(std::string_view function, DWORD error, int times, std::string_view subject_part) {
  std::lock_guard guard(g_lock);
  detail::set_failure_source(&next_injected);
  injections().push_back({std::string(function), std::string(subject_part), error, times});
  g_any.store(true);
}

void clear_failures() {
  std::lock_guard guard(g_lock);
  injections().clear();
  actions().clear();
  g_any.store(false);
}

void inject_action(std::string_view function, std::function<void()> action, int times, std::string_view subject_part) {
  std::lock_guard guard(g_lock);
  detail::set_failure_source(&next_injected);
  actions().push_back({std::string(function), std::string(subject_part), std::move(action), times});
  g_any.store(true);
}

call_counter::call_counter(std::string_view function, std::string_view subject_part)
    : function_(function), subject_part_(subject_part) {
  std::lock_guard guard(g_lock);
  detail::set_failure_source(&next_injected);
  counter_access::counters().push_back(this);
  // Kept apart from g_any, so clear_failures() does not stop a live counter.
  g_counters.fetch_add(1);
}

call_counter::~call_counter() {
  // Leaving the list under the lock keeps next_injected from advancing a counter that is being
  // destroyed.
  std::lock_guard guard(g_lock);
  auto& list = counter_access::counters();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  g_counters.fetch_sub(1);
}

int call_counter::count() const {
  std::lock_guard guard(g_lock);
  return counter_access::value(*this);
}

}  // namespace qel::platform::testing
