/*
 * Hashes whole blocks on the PadLock engine in one of two modes, chosen when the record is
 * created. A null staging pointer marks multi-block mode, where one engine call takes the whole
 * run; otherwise the input is copied in chunks to the end of a committed region and the engine
 * runs into the guard page behind it. In both modes the state is copied into the record's aligned
 * area, worked on there and copied back. Memory and the guarded call come from the installed
 * hooks, and the engine is reached through an atomic pointer that can be exchanged.
 */
#include "root/hashes/padlock_hash.h"

#include <atomic>
#include <cstring>

#include "platform/memoryapi.h"
#include "root/hashes/cpu_features.h"
#include "root/hashes/padlock.h"
#include "root/hashes/runtime_hooks.h"

namespace qel::root::detail {
namespace {

namespace p = qel::platform;

void real_blocks(std::uint32_t digest_size, void* state, const void* data, std::size_t blocks) {
  switch (digest_size) {
    case 20: padlock::sha1_blocks(data, state, blocks); break;
    case 32: padlock::sha256_blocks(data, state, blocks); break;
    case 64: padlock::sha512_blocks(data, state, blocks); break;
    default: break;
  }
}

// Only these two digest sizes have a message form, which is why padlock_hash_blocks turns other
// sizes away before it stages anything.
void real_message(std::uint32_t digest_size, void* state, const void* data, std::size_t total_bytes) {
  if (digest_size == 20) padlock::sha1_final(data, state, total_bytes);
  if (digest_size == 32) padlock::sha256_final(data, state, total_bytes);
}

const padlock_engine kRealEngine{real_blocks, real_message};
std::atomic<const padlock_engine*> g_engine{&kRealEngine};

struct staged_run {
  padlock_hash_ctx* context;
  const std::uint8_t* data;
  std::size_t total;
};

// Runs inside the guarded call; a fault abandons it before the return, so the state in the record
// carries the result out.
std::uint32_t run_engine_message(void* argument) {
  const auto* run = static_cast<const staged_run*>(argument);
  g_engine.load()->message(run->context->digest_size, run->context->state, run->data, run->total);
  return 0;
}

// Stages `bytes` to end at the guard page and lets the engine fault one byte past them; the
// fault is expected and the guarded call's answer is not looked at.
void hash_staged(const runtime_hooks& hooks, padlock_hash_ctx* context, const std::uint8_t* data,
                 std::uint32_t bytes) {
  std::uint8_t* start = context->region_end - bytes;
  std::memcpy(start, data, bytes);
  // The extra byte lies on the guard page. The engine cannot reach the end of the message, so it
  // adds no padding and the state stays that of the staged blocks.
  staged_run run{context, start, std::size_t{bytes} + 1};
  const guarded_pair pair{run_engine_message, &run};
  hooks.guarded_call(&pair);
}

bool guard_page_mode_possible(const runtime_hooks& hooks, std::uint32_t block_size) {
  return hooks.page_size > 16 * block_size && hooks.reserve_commit && hooks.virtual_release && hooks.guarded_call;
}

// Reserves chunk + page and commits the chunk; the page after it stays the guard.
std::uint8_t* reserve_region(const runtime_hooks& hooks, std::uint32_t chunk, std::uint32_t page) {
  void* base = nullptr;
  if (hooks.reserve_commit(&base, std::size_t{chunk} + page, p::MEM_RESERVE, p::PAGE_READWRITE) != 0) return nullptr;
  // A second variable, because the hook can write the address back and base must stay the one to
  // release.
  void* committed = base;
  if (hooks.reserve_commit(&committed, chunk, p::MEM_COMMIT, p::PAGE_READWRITE) != 0) {
    hooks.virtual_release(base, 0, p::MEM_RELEASE);
    return nullptr;
  }
  return static_cast<std::uint8_t*>(base);
}

}  // namespace

// Only the pointer is stored, so an installed engine must stay alive until it is replaced.
void set_padlock_engine(const padlock_engine* engine) { g_engine.store(engine ? engine : &kRealEngine); }

padlock_hash_ctx* padlock_hash_create(std::uint32_t block_size, std::uint32_t digest_size) {
  const runtime_hooks& hooks = legacy_hooks();
  if (hooks.allocate == nullptr || hooks.release == nullptr) return nullptr;
  auto* raw = static_cast<std::uint8_t*>(hooks.allocate(padlock_record_size));
  if (raw == nullptr) return nullptr;
  std::memset(raw, 0, padlock_record_size);
  auto* context = reinterpret_cast<padlock_hash_ctx*>(raw);
  // The fields take 48 bytes on a 64-bit target. Adding 63 and clearing the low four bits lands 48
  // to 63 bytes in, past the fields and 16-byte aligned, with at least 129 of the 192 bytes left
  // for the state.
  context->state = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(raw) + 63) & ~std::uintptr_t{15});
  context->block_size = block_size;
  context->digest_size = digest_size;
  if (cpu_feature_word.load(std::memory_order_relaxed) & (std::uint64_t{1} << 60)) {
    context->chunk = block_size;
    return context;
  }
  const std::uint32_t page = hooks.page_size;
  // Rounds 16384 up to whole pages: pages of 4096 give 16384, pages of 65536 give 65536. 0 means
  // that the guard-page mode is not available.
  const std::uint32_t chunk = guard_page_mode_possible(hooks, block_size) ? (16384 + page - 1) / page * page : 0;
  std::uint8_t* base = chunk ? reserve_region(hooks, chunk, page) : nullptr;
  if (base == nullptr) {
    hooks.release(raw);
    return nullptr;
  }
  context->region_base = base;
  context->region_end = base + chunk;
  context->reserved = chunk + page;
  // The remainder is skipped at the front, so that whole blocks still end at the guard page; for
  // 16384 bytes and 64-byte blocks it is 0.
  context->staging = base + chunk % block_size;
  context->chunk = chunk - chunk % block_size;
  return context;
}

std::uint64_t padlock_hash_blocks(padlock_hash_ctx* context, std::uint8_t* state, const std::uint8_t* data,
                                  std::uint64_t blocks) {
  const std::uint64_t total = std::uint64_t{context->block_size} * blocks;
  if (context->staging == nullptr) {
    std::memcpy(context->state, state, context->digest_size);
    g_engine.load()->blocks(context->digest_size, context->state, data, blocks);
    std::memcpy(state, context->state, context->digest_size);
    return total;
  }
  if (context->digest_size != 32 && context->digest_size != 20) return 0;
  const runtime_hooks& hooks = legacy_hooks();
  std::memcpy(context->state, state, context->digest_size);
  std::uint64_t done = 0;
  for (; total - done >= context->chunk; done += context->chunk) hash_staged(hooks, context, data + done, context->chunk);
  // A rest below 1024 bytes is left to the caller: with a chunk of 16384, 270 blocks of 64 are
  // 17280 bytes, of which 896 stay unhashed and 16384 is returned.
  if (total - done >= 1024) {
    const auto run = static_cast<std::uint32_t>((total - done) / context->block_size * context->block_size);
    hash_staged(hooks, context, data + done, run);
    done += run;
  }
  std::memcpy(state, context->state, context->digest_size);
  return done;
}

void padlock_hash_release(padlock_hash_ctx* context) {
  if (context == nullptr) return;
  const runtime_hooks& hooks = legacy_hooks();
  // The region goes first, since its address is kept in the record.
  if (context->region_base != nullptr) hooks.virtual_release(context->region_base, 0, p::MEM_RELEASE);
  hooks.release(context);
}

}  // namespace qel::root::detail
