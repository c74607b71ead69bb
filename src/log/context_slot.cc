#include "log/context_slot.h"

#include <mutex>

#include "platform/processthreadsapi.h"

namespace qel::log::context::detail {
namespace {

// SEAM(process storage): until process storage is available, the value lives in this binary;
// it moves to the process storage name "qel::log::context::TlsIndex" with it.
std::mutex g_storage_lock;
std::uint32_t g_stored_index = 0;  // guarded by g_storage_lock; 0 = absent

}  // namespace

std::optional<std::uint32_t> load_shared_slot_index() {
  std::lock_guard guard(g_storage_lock);
  if (g_stored_index == 0) return std::nullopt;
  return g_stored_index;
}

std::uint32_t allocate_shared_slot_index(const std::function<std::uint32_t()>& tls_alloc) {
  std::lock_guard guard(g_storage_lock);
  if (g_stored_index != 0) return g_stored_index;
  std::uint32_t index = tls_alloc();
  if (index == 0) index = tls_alloc();
  if (index == qel::platform::TLS_OUT_OF_INDEXES) return index;
  g_stored_index = index;
  return index;
}

}  // namespace qel::log::context::detail
