// The RPC allocator of the process (the one pair through which out-argument memory is allocated
// and freed), the holder of terminal-services query memory and the routing-parameter look-ups of
// the bridge.
#pragma once

#include <cstddef>
#include <string>

#include "event_routing/routing_parameters.h"
#include "platform/wtsapi32.h"
#include "root/handles.h"

namespace qel::event_routing::rpc {

// Zero-filled memory of the process heap; null when none is left.
void* MIDL_user_allocate(std::size_t size);
// Returns memory of MIDL_user_allocate to the process heap; null is ignored.
void MIDL_user_free(void* memory);

namespace impl {
// Memory of a terminal-services query, released with WTSFreeMemory when its holder goes.
struct wts_memory_traits {
  using handle_type = wchar_t*;
  static handle_type invalid() { return nullptr; }
  static void close(handle_type memory) { platform::WTSFreeMemory(memory); }
};
using wts_memory = handles::unique_handle<wts_memory_traits>;

// The parameter's value; number 0 and empty text when the name is absent.
routing_parameter_value ParameterValue(const routing_parameters& parameters, const std::string& name);
// The parameter's text; empty when the name is absent.
std::string ParameterText(const routing_parameters& parameters, const std::string& name);
}  // namespace impl

}  // namespace qel::event_routing::rpc
