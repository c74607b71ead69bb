/*
 * Computes SHA-256 over a message given in pieces, and hashes files through the common hash
 * interface. The sha256 class passes input to the context functions, which buffer partial blocks
 * and offer whole ones first to the PadLock engine, when there is one, and then to a software
 * transform chosen from the CPU feature word. The engine may take fewer blocks than offered; the
 * rest goes round the loop again. Finishing releases the engine record and clears the transform,
 * so a context must be initialized before its first input and again after finishing.
 */
#include "root/hashes/sha256.h"

#include <algorithm>
#include <cstring>

#include "platform/excpt.h"
#include "root/exceptions.h"
#include "root/file_mapping.h"
#include "root/hashes/cpu_features.h"
#include "root/hashes/padlock_hash.h"

namespace qel::root {
namespace detail {
namespace {

constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

// The null transform marks the context as finished; sha256_ctx_final tests it, so a second call
// writes no digest.
void release_hardware(sha256_ctx& context) {
  if (context.hardware != nullptr) padlock_hash_release(context.hardware);
  context.hardware = nullptr;
  context.transform = nullptr;
}

// Hands whole blocks to the engine first; returns the bytes it took.
std::uint64_t offer_to_engine(sha256_ctx& context, const std::uint8_t* data, std::uint64_t blocks) {
  if (context.hardware == nullptr) return 0;
  return padlock_hash_blocks(context.hardware, reinterpret_cast<std::uint8_t*>(context.state), data, blocks);
}

// In guard-page mode the engine declines a single 64-byte block, which is below its 1024-byte
// minimum, and the software transform does it.
void process_buffer(sha256_ctx& context) {
  context.held = 0;
  if (offer_to_engine(context, context.buffer, 1) == 0) context.transform(context.state, context.buffer, 1);
}

}  // namespace

// The order of the tests matters: bit 18 wins over the later ones, and without bit 10 neither bits
// 12 and 14 nor bit 41 count. A word with only bits 5, 10 and 12 ends at the SSSE3 version,
// because AVX2 needs bit 14 as well.
sha256_transform_fn* choose_sha256_transform(std::uint64_t word) {
  if (!(word & bit(5))) return sha256_blocks_generic;
  if (word & bit(18)) return sha256_blocks_shaext;
  if (!(word & bit(10))) return sha256_blocks_ssse3;
  if ((word & bit(12)) && (word & bit(14))) return sha256_blocks_avx2;
  if (word & bit(41)) return sha256_blocks_avx;
  return sha256_blocks_ssse3;
}

void sha256_ctx_init(sha256_ctx& context) {
  std::memcpy(context.state, sha256_initial_state, sizeof context.state);
  std::memset(context.buffer, 0, sizeof context.buffer);
  context.length_bits = 0;
  context.held = 0;
  context.hardware = nullptr;
  context.transform = nullptr;
  const std::uint64_t word = cpu_feature_word.load(std::memory_order_relaxed);
  // Creation may return null, and hashing then runs in software alone.
  if (word & (bit(28) | bit(60))) context.hardware = padlock_hash_create(64, 32);
  context.transform = choose_sha256_transform(word);
}

void sha256_ctx_update(sha256_ctx& context, const void* data, std::uint64_t size) {
  context.length_bits += size * 8;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // With 10 bytes held and 200 given, 54 complete the buffer, 128 go directly as two blocks, and
    // the last 18 come back here to be kept.
    if (context.held > 0 || size < 64) {
      const std::uint64_t take = std::min<std::uint64_t>(64 - context.held, size);
      std::memcpy(context.buffer + context.held, bytes, take);
      context.held += static_cast<std::uint32_t>(take);
      bytes += take, size -= take;
      if (context.held == 64) process_buffer(context);
      continue;
    }
    const std::uint64_t blocks = size / 64;
    const std::uint64_t taken = offer_to_engine(context, bytes, blocks);
    // Zero means that the engine hashed nothing, so the software transform takes the whole run; a
    // smaller count than offered moves on by just that much.
    const std::uint64_t done = taken > 0 ? taken : (context.transform(context.state, bytes, blocks), blocks * 64);
    bytes += done, size -= done;
  }
}

void sha256_ctx_final(sha256_ctx& context, std::uint8_t* out) {
  if (out != nullptr && context.transform != nullptr) {
    context.buffer[context.held++] = 0x80;
    // With 55 bytes held the marker makes 56 and the length still fits. With 56 it makes 57, so
    // this block is zero-filled and processed, and the length goes into a further block.
    if (context.held > 56) {
      std::memset(context.buffer + context.held, 0, 64 - context.held);
      process_buffer(context);
    }
    std::memset(context.buffer + context.held, 0, 56 - context.held);
    for (int i = 0; i < 8; ++i) context.buffer[56 + i] = static_cast<std::uint8_t>(context.length_bits >> (56 - 8 * i));
    process_buffer(context);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (24 - 8 * j));
  }
  release_hardware(context);
}

}  // namespace detail

sha256::~sha256() { release(); }

void sha256::release() {
  // With a null output no padding or digest is computed; the call just frees the engine record
  // before the context goes.
  if (context_) detail::sha256_ctx_final(*context_, nullptr);
  context_.reset();
}

void sha256::init() {
  release();
  context_ = std::make_unique<detail::sha256_ctx>();
  detail::sha256_ctx_init(*context_);
}

void sha256::update(const void* data, std::uint64_t size) { detail::sha256_ctx_update(*context_, data, size); }

void sha256::final(std::uint8_t* out) { detail::sha256_ctx_final(*context_, out); }

// An empty vector stands for a digest that was not set, so reading it throws instead of handing
// out no bytes.
const std::vector<std::uint8_t>& digest::data() const {
  if (bytes_.empty()) throw exceptions::error("The digest is not initialized!");
  return bytes_;
}

}  // namespace qel::root

namespace qel::root {

namespace {

struct view_update {
  detail::basic_hash* hasher;
  const void* data;
  std::uint64_t size;
};

qel::platform::DWORD update_with_view(void* argument) {
  const auto* update = static_cast<const view_update*>(argument);
  update->hasher->update(update->data, update->size);
  return 0;
}

}  // namespace

void hash_file(detail::basic_hash& hasher, qel::platform::HANDLE file, std::uint8_t* out) {
  // 32 MiB is a multiple of 64 KiB, the Windows allocation granularity to which view offsets must
  // be aligned, and of the 64-byte block, so full views leave nothing in the SHA-256 buffer.
  constexpr std::int64_t kViewSize = 32 * 1024 * 1024;
  hasher.init();
  files::FileMapping mapping;
  mapping.create(file);
  std::int64_t offset = 0;
  for (std::uint64_t length = mapping.map_view(0, kViewSize); length != 0; length = mapping.map_view(offset, kViewSize)) {
    const auto& view = mapping.view();
    // Mended: a file cut short while its view is read (or a storage failure) faults inside the
    // view; unguarded, that ended the process. Only the read of the view is guarded, so that the
    // fault abandons no frame that owns something and the mapping is released on the way out.
    view_update update{&hasher, view.data_at(0, view.size()), view.size()};
    qel::platform::DWORD ignored = 0;
    // A nonzero code means that the update did not finish; throwing here skips final, so no digest
    // of partial data is written to out.
    if (const qel::platform::DWORD code = qel::platform::guarded_call(&update_with_view, &update, &ignored); code != 0)
      throw exceptions::error(static_cast<std::int32_t>(code), "The file could not be read while it was hashed");
    offset += static_cast<std::int64_t>(length);
  }
  hasher.final(out);
}

}  // namespace qel::root
