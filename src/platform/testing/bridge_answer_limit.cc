/*
 * Passes a test's limit in milliseconds on to the exception dispatch code's setter.
 */
#include "platform/testing/bridge_answer_limit.h"

#include "platform/seh/exception_dispatch.h"

namespace qel::platform::testing {

void set_bridge_answer_limit(DWORD milliseconds) { detail::set_bridge_answer_limit(milliseconds); }

}  // namespace qel::platform::testing
