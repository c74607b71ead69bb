// Test-only control of the layer's fault injection: statuses Linux cannot produce on demand
// (sharing violations, access denied, a full disk, a failing entropy source). Production code
// never calls these; with nothing injected each check is one relaxed atomic load.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/windef.h"

namespace qel::platform::testing {

// The next `times` calls of `function` whose subject (a path, a key name, ...) contains
// `subject_part` fail with `error`; times < 0 means until cleared.
void inject_failure(std::string_view function, DWORD error, int times = 1, std::string_view subject_part = {});
void clear_failures();

// Runs `action` at the next `times` calls of `function` whose subject contains `subject_part`,
// before the call does its work, which then goes on (or fails, when a failure is injected for it
// too): a test stops or kills a process at that point. Cleared with the failures.
void inject_action(std::string_view function, std::function<void()> action, int times = 1,
                   std::string_view subject_part = {});

// Clears all injected failures when the scope ends.
struct failure_scope {
  failure_scope() = default;
  failure_scope(const failure_scope&) = delete;
  failure_scope& operator=(const failure_scope&) = delete;
  ~failure_scope() { clear_failures(); }
};

// Counts, while it lives, the calls of `function` whose subject contains `subject_part` (for
// example the CreateFileW calls that name one file).
class call_counter {
 public:
  call_counter(std::string_view function, std::string_view subject_part);
  ~call_counter();
  call_counter(const call_counter&) = delete;
  call_counter& operator=(const call_counter&) = delete;
  int count() const;

 private:
  std::string function_;
  std::string subject_part_;
  int count_ = 0;  // under the injection lock
  friend struct counter_access;
};

}  // namespace qel::platform::testing
