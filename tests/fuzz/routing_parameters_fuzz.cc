// Routing parameters in their byte form, as another process sends them. Reading never crashes,
// fails only with its own error, and a map read once writes bytes that read back to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "event_routing/routing_parameters.h"
#include "root/exceptions.h"

namespace er = qel::event_routing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  er::routing_parameters parameters;
  try {
    parameters = er::detail::RoutingParametersFromBytes(data, size);
  } catch (const qel::exceptions::error&) {
    return 0;
  }
  const std::vector<std::uint8_t> written = er::detail::RoutingParametersToBytes(parameters);
  if (written.size() > size) std::abort();  // a repeated name only shrinks the map
  if (er::detail::RoutingParametersFromBytes(written.data(), written.size()) != parameters) std::abort();
  er::detail::RoutingParametersToText(parameters);
  return 0;
}
