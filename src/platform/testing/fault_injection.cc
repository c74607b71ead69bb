#include "platform/testing/fault_injection.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/detail/faults.h"

namespace qel::platform::testing {
namespace {

struct injection {
  std::string function;
  std::string subject_part;
  DWORD error;
  int remaining;  // < 0: unlimited
};

std::atomic<bool> g_any{false};
std::mutex g_lock;
std::vector<injection>& injections() {
  static auto* list = new std::vector<injection>;
  return *list;
}

// The layer's failure source while this library is linked: the first matching injection.
std::optional<DWORD> next_injected(std::string_view function, std::string_view subject) {
  if (!g_any.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard guard(g_lock);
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
  g_any.store(false);
}

}  // namespace qel::platform::testing
