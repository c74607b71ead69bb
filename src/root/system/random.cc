/*
 * Produces 64-bit random numbers from a 32-byte pool that threads share under a mutex. The first
 * call seeds the pool with a SHA-256 digest of clocks, ids, memory and disk figures and system
 * random bytes. Each call then hashes the pool together with the processor's time stamp counter,
 * stores the digest as the new pool and returns its first eight bytes. A separate function names a
 * thread by raising an exception that carries the name.
 */
#include "root/random.h"

#include <x86intrin.h>

#include <cstring>
#include <mutex>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/processthreadsapi.h"
#include "platform/profileapi.h"
#include "platform/sysinfoapi.h"
#include "platform/wincrypt.h"
#include "root/hashes/sha256_basic.h"

namespace qel::root {
namespace p = qel::platform;
namespace {

// Constant-initialised, so it exists before any static initializer can ask for a number.
constinit std::mutex g_pool_lock;
// Read and written, like the flag below, only with g_pool_lock held.
std::uint8_t g_pool[32];
bool g_seeded = false;

// Adds the low bytes first, whatever the machine's own order: 0x0102 in 4 bytes is hashed as 02 01
// 00 00. At most 8 bytes fit the buffer.
void add_le(detail::sha256_basic& hash, std::uint64_t value, int bytes) {
  std::uint8_t buffer[8];
  for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hash.update(buffer, static_cast<std::size_t>(bytes));
}

// Windows hands these out as FILETIMEs: high half first, each half low byte first.
void add_filetime_halves(detail::sha256_basic& hash, const p::FILETIME& ft) {
  add_le(hash, ft.dwHighDateTime, 4);
  add_le(hash, ft.dwLowDateTime, 4);
}

// A provider that is missing or fails adds nothing, and the seed then rests on the other sources.
void add_crypt_random(detail::sha256_basic& hash) {
  p::HCRYPTPROV provider = 0;
  if (!p::CryptAcquireContextW(&provider, nullptr, L"Microsoft Base Cryptographic Provider v1.0", p::PROV_RSA_FULL,
                               p::CRYPT_VERIFYCONTEXT | p::CRYPT_SILENT))
    return;
  std::uint8_t bytes[8];
  if (p::CryptGenRandom(provider, sizeof bytes, bytes)) hash.update(bytes, sizeof bytes);
  p::CryptReleaseContext(provider, 0);
}

}  // namespace

namespace detail {

void seed_entropy_pool(std::uint8_t (&seed)[32]) {
  sha256_basic hash;
  p::FILETIME now{};
  p::GetSystemTimeAsFileTime(&now);
  add_le(hash, p::filetime_to_u64(now), 8);
  add_le(hash, p::GetCurrentProcessId(), 4);
  add_le(hash, p::GetCurrentThreadId(), 4);
  p::MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  // A source that fails is left out of the hash, here and below, and does not stop the seeding.
  if (p::GlobalMemoryStatusEx(&memory)) {
    add_le(hash, memory.ullAvailPhys, 8);
    add_le(hash, memory.ullAvailPageFile, 8);
  }
  p::ULARGE_INTEGER free_bytes{};
  if (p::GetDiskFreeSpaceExW(nullptr, &free_bytes, nullptr, nullptr)) add_le(hash, free_bytes.QuadPart, 8);
  p::FILETIME idle{}, kernel{}, user{};
  if (p::GetSystemTimes(&idle, &kernel, &user)) {
    add_filetime_halves(hash, idle);
    add_filetime_halves(hash, kernel);
    add_filetime_halves(hash, user);
  }
  p::LARGE_INTEGER counter{};
  if (p::QueryPerformanceCounter(&counter)) add_le(hash, static_cast<std::uint64_t>(counter.QuadPart), 8);
  add_le(hash, __rdtsc(), 8);
  add_crypt_random(hash);
  const auto digest = hash.finish();
  std::memcpy(seed, digest.data(), digest.size());
}

}  // namespace detail

std::uint64_t random64() {
  std::lock_guard guard(g_pool_lock);
  if (!g_seeded) {
    detail::seed_entropy_pool(g_pool);
    // Set only after the pool is filled, so if seeding throws, the next call starts it again.
    g_seeded = true;
  }
  detail::sha256_basic hash;
  hash.update(g_pool, sizeof g_pool);
  add_le(hash, __rdtsc(), 8);
  const auto digest = hash.finish();
  std::memcpy(g_pool, digest.data(), digest.size());
  std::uint64_t result = 0;
  // Starts at the highest index, so that g_pool[0] ends up as the lowest byte of the result.
  for (int i = 7; i >= 0; --i) result = result << 8 | g_pool[i];
  return result;
}

void set_thread_name(std::uint32_t thread_id, const char* name) {
  // type 0x1000 with 4 bytes of padding, the name, then the thread id and flags 0.
  const p::ULONG_PTR record[3] = {0x1000, reinterpret_cast<p::ULONG_PTR>(name), p::ULONG_PTR{thread_id}};
  // The handler accepts the exception on the spot, so the program carries on after it. The record
  // holds the name as a pointer, which must stay valid during the call.
  p::seh_try([&] { p::RaiseException(0x406D1388, 0, 3, record); },
             [](p::EXCEPTION_POINTERS*) { return p::EXCEPTION_EXECUTE_HANDLER; });
}

}  // namespace qel::root
