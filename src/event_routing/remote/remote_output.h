// The answer of a remote call that ended in an exception.
#pragma once

#include <cstdint>

namespace qel::event_routing {

// Sets the three outputs of a remote call to an empty answer: the type name becomes a zeroed
// one-byte block from the process heap (an empty text that the RPC layer frees with HeapFree),
// the data null and its length 0. std::bad_alloc when the heap has no byte left.
void ClearRemoteOutput(char*& type_name, std::uint8_t*& data, std::uint32_t& length);

}  // namespace qel::event_routing
