// The functions that a framework host executable exports by name, and every module's copy of
// the addresses it found among the main executable's exports before `main`.
#pragma once

#include <cstdint>

#include "platform/windef.h"

namespace qel::storage {
class callback_data;
class callback_cookie_holder_ifc;
}  // namespace qel::storage

extern "C" {
// HeapAlloc with these arguments.
void* qel_process_storage_allocate_connector(qel::platform::HANDLE heap, std::uint32_t flags, std::size_t size);
// HeapFree with these arguments; nonzero on success.
int qel_process_storage_deallocate_connector(qel::platform::HANDLE heap, std::uint32_t flags, void* memory);
// Registers an exit callback with the process's on-exit store; the caller owns (and releases)
// the returned holder. Null while the process has no store yet.
qel::storage::callback_cookie_holder_ifc* onexit_register_connector_bexal_2(void (*function)(void*),
                                                                            qel::storage::callback_data* data,
                                                                            qel::platform::HMODULE module,
                                                                            std::uint32_t priority);
// Runs this module's at-exit list down to the longevity 100000.
void on_bexal_dll_unload();
}

namespace qel::process_storage {

struct connector_pointers {
  decltype(&qel_process_storage_allocate_connector) allocate;
  decltype(&qel_process_storage_deallocate_connector) deallocate;
};

// Both null when the main executable does not export them; then the plain process heap serves.
const connector_pointers& process_connectors();

}  // namespace qel::process_storage
