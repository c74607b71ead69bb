// Random numbers for names that must not collide, and debugger thread naming.
#pragma once

#include <cstdint>
#include <string>

namespace qel::root {

// A 64-bit number from a 32-byte pool seeded once per process from system entropy and
// re-hashed with the time-stamp counter on every call. Safe from any thread.
std::uint64_t random64();

// Names a thread through the debugger's naming exception 0x406D1388; never fails.
void set_thread_name(std::uint32_t thread_id, const char* name);

namespace detail {
// The seed digest: SHA-256 over time, ids, memory, disk, processor times, counters and 8 bytes
// of the cryptographic provider; a source that fails is skipped.
void seed_entropy_pool(std::uint8_t (&seed)[32]);
}  // namespace detail

}  // namespace qel::root
