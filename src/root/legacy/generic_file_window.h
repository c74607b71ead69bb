// Private to the block-cached file object: process-wide window facts and the guarded copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::root::detail {

// The window capacity a new object takes.
std::uint64_t default_window_capacity();
// Copies between a window and the caller; 30 when touching the window faults (a mapped page
// that can no longer be read), else 0.
std::uint32_t guarded_copy(void* to, const void* from, std::size_t count);

}  // namespace qel::root::detail
