/*
 * Hands the grain to the file layer's own setter, which is process-wide.
 */
#include "platform/testing/file_time_grain.h"

#include "platform/files/file_facts.h"

namespace qel::platform::testing {

void set_file_time_grain(DWORD milliseconds) { detail::set_file_time_grain(milliseconds); }

}  // namespace qel::platform::testing
