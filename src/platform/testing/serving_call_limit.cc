/*
 * Hands the limit in milliseconds to the RPC client's own setter.
 */
#include "platform/testing/serving_call_limit.h"

#include "platform/rpc/client.h"

namespace qel::platform::testing {

void set_serving_call_limit(DWORD milliseconds) { rpc::set_serving_call_limit(milliseconds); }

}  // namespace qel::platform::testing
