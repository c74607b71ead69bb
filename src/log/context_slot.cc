/*
 * Finds or creates the thread-local slot index that the process shares, kept by name in process
 * storage. Allocation starts with a lookup, so an index already stored is reused, and a failed
 * allocation stores nothing.
 */
#include "log/context_slot.h"

#include "platform/processthreadsapi.h"
#include "storage/process_storage.h"

namespace qel::log::context::detail {
namespace {

constexpr const char* kIndexName = "qel::log::context::TlsIndex";

}  // namespace

std::optional<std::uint32_t> load_shared_slot_index() {
  const auto stored = process_storage::get<std::uint32_t>(kIndexName);
  if (stored == 0) return std::nullopt;
  return stored;
}

std::uint32_t allocate_shared_slot_index(const std::function<std::uint32_t()>& tls_alloc) {
  if (auto stored = load_shared_slot_index()) return *stored;
  std::uint32_t index = tls_alloc();
  // The first index is not released before the second call; otherwise TlsAlloc could hand out 0
  // again.
  if (index == 0) index = tls_alloc();
  if (index == qel::platform::TLS_OUT_OF_INDEXES) return index;
  process_storage::set<std::uint32_t>(kIndexName, index);
  return index;
}

}  // namespace qel::log::context::detail
