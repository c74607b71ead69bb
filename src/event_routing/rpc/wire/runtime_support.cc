/*
 * Gives the RPC bridge its memory from the process heap and looks up routing parameters without
 * failing on an absent name.
 */
#include "event_routing/rpc/wire/runtime_support.h"

#include "platform/heapapi.h"

namespace qel::event_routing::rpc {

void* MIDL_user_allocate(std::size_t size) {
  // MIDL_user_free names the same heap; both must change together, as memory has to return to the
  // heap it came from.
  return platform::HeapAlloc(platform::GetProcessHeap(), platform::HEAP_ZERO_MEMORY, size);
}

void MIDL_user_free(void* memory) {
  if (memory != nullptr) platform::HeapFree(platform::GetProcessHeap(), 0, memory);
}

namespace impl {

routing_parameter_value ParameterValue(const routing_parameters& parameters, const std::string& name) {
  const auto found = parameters.find(name);
  return found != parameters.end() ? found->second : routing_parameter_value{};
}

std::string ParameterText(const routing_parameters& parameters, const std::string& name) {
  return ParameterValue(parameters, name).text;
}

}  // namespace impl
}  // namespace qel::event_routing::rpc
