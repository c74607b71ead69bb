/*
 * Finds the heap functions that the main executable exports by name, keeps their addresses for
 * this module, and defines the exported functions themselves. A module linked with this code looks
 * in the executable and not in itself, so the modules that find the exports allocate and free
 * through the same code. The other two exports lead to the on-exit store and to the at-exit list.
 */
#include "storage/connectors.h"

#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "platform/heapapi.h"
#include "platform/libloaderapi.h"
#include "storage/on_exit.h"

namespace qel::process_storage {
namespace {

// The cast is unchecked, so `Function` must match the signature of the export called `name`. A
// missing export gives null, which callers test for.
template <typename Function>
Function exported_by_main_executable(const char* name) {
  return reinterpret_cast<Function>(platform::GetProcAddress(platform::GetModuleHandleW(nullptr), name));
}

connector_pointers look_up_connectors() {
  // The initializers follow the field order of connector_pointers. Each name is looked up on its
  // own.
  return connector_pointers{
      exported_by_main_executable<decltype(connector_pointers::allocate)>("qel_process_storage_allocate_connector"),
      exported_by_main_executable<decltype(connector_pointers::deallocate)>(
          "qel_process_storage_deallocate_connector")};
}

// Looked up once before `main`, before anything touches the storage.
const connector_pointers looked_up_at_start = look_up_connectors();

}  // namespace

const connector_pointers& process_connectors() { return looked_up_at_start; }

}  // namespace qel::process_storage

extern "C" {

// C linkage keeps the name unmangled and default visibility exports it; the look-up string above
// must match it letter for letter.
[[gnu::visibility("default")]] void* qel_process_storage_allocate_connector(qel::platform::HANDLE heap,
                                                                            std::uint32_t flags, std::size_t size) {
  return qel::platform::HeapAlloc(heap, flags, size);
}

[[gnu::visibility("default")]] int qel_process_storage_deallocate_connector(qel::platform::HANDLE heap,
                                                                            std::uint32_t flags, void* memory) {
  return qel::platform::HeapFree(heap, flags, memory);
}

[[gnu::visibility("default")]] qel::storage::callback_cookie_holder_ifc* onexit_register_connector_bexal_2(
    void (*function)(void*), qel::storage::callback_data* data, qel::platform::HMODULE module, std::uint32_t priority) {
  auto store = qel::storage::detail::get_on_exit_callback_store();
  if (!store) return nullptr;
  // The lambda keeps the bare `data` pointer, so the caller must keep the object alive until the
  // callback is unregistered or has run.
  auto cookie = store->add([function, data] { function(data); }, module, priority);
  return new qel::storage::callback_cookie_holder(std::move(cookie));
}

[[gnu::visibility("default")]] void on_bexal_dll_unload() {
  qel::lifetime::impl::at_exit_actions::execute(qel::lifetime::longevity::module_unload_threshold);
}
}
