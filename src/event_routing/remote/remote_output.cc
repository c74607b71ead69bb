/*
 * Resets a remote call's three outputs to an empty answer, allocating first so that a failed
 * allocation leaves all three as they were.
 */
#include "event_routing/remote/remote_output.h"

#include <new>

#include "platform/heapapi.h"

namespace qel::event_routing {

void ClearRemoteOutput(char*& type_name, std::uint8_t*& data, std::uint32_t& length) {
  void* block = platform::HeapAlloc(platform::GetProcessHeap(), platform::HEAP_ZERO_MEMORY, 1);
  if (block == nullptr) throw std::bad_alloc();
  type_name = static_cast<char*>(block);
  data = nullptr;
  length = 0;
}

}  // namespace qel::event_routing
