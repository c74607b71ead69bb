// Private to the log component: where the context's thread-local slot index is kept for the
// whole process, under the name "qel::log::context::TlsIndex".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace qel::log::context::detail {

// The index stored for the process, or nothing when none is (a stored 0 counts as absent).
std::optional<std::uint32_t> load_shared_slot_index();

// The stored index, or one from `tls_alloc` stored now (TLS_OUT_OF_INDEXES when it fails, and
// nothing stored). Index 0 cannot be stored, since 0 means absent: it stays allocated and
// unused, and another is taken.
std::uint32_t allocate_shared_slot_index(const std::function<std::uint32_t()>& tls_alloc);

}  // namespace qel::log::context::detail
