// Test hook of the log component: a fixed clock and fixed identifiers for new records.
#pragma once

#include <cstdint>

#include "platform/windef.h"
#include "qel_test_hooks.h"

namespace qel::log::testing {

struct record_stamp {
  qel::platform::FILETIME time;
  std::uint32_t process_id;
  std::uint32_t thread_id;
};
using stamp_source = record_stamp (*)();

#if QEL_TEST_HOOKS
// Every record made from now on takes its time and identifiers from `source`; null restores
// the system clock and the real identifiers.
void set_stamp_source(stamp_source source);
#endif  // QEL_TEST_HOOKS

}  // namespace qel::log::testing
