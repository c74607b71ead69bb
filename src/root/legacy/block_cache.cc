/*
 * Serves aligned reads from cached blocks and fetches the gaps through the caller's reader. Read
 * walks the request block by block, read_missing fetches a run and hands its blocks to add, and
 * trim is called whenever that takes the total over the budget. The read counter acts as the
 * clock: blocks touched by one Read share a stamp, which trim later sorts by. Writers must pass
 * their bytes to Update, or later reads return the old content of cached blocks.
 */
#include "root/legacy/block_cache.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace qel::root {
namespace p = qel::platform;

namespace {

// The call fails unless dwLength holds the structure's size beforehand.
bool system_memory_status(p::MEMORYSTATUSEX* status) {
  status->dwLength = sizeof *status;
  return p::GlobalMemoryStatusEx(status) != 0;
}

}  // namespace

CBlockCache::CBlockCache(std::uint64_t block_size, std::uint64_t budget, std::size_t slot_count,
                         memory_status query_memory)
    : block_size_(block_size),
      budget_(budget),
      query_memory_(query_memory ? query_memory : system_memory_status),
      slots_(slot_count) {}

// An empty slots_ is what selects the map. With slots, an index beyond them is simply reported as
// missing, which matches add refusing to store it.
CBlockCache::Block* CBlockCache::find(std::uint64_t index) const {
  if (!slots_.empty()) return index < slots_.size() ? slots_[index].get() : nullptr;
  const auto found = blocks_.find(index);
  return found == blocks_.end() ? nullptr : found->second.get();
}

std::uint32_t CBlockCache::Read(std::uint64_t position, std::uint8_t* out, std::uint64_t count,
                                const file_reader& read) {
  ++read_counter_;
  if (position % block_size_ != 0 || count % block_size_ != 0) {
    std::uint64_t done = 0;
    const std::uint32_t result = read(position, out, count, &done);
    std::memset(out + done, 0, count - done);
    return result;
  }
  std::uint32_t result = 0;
  const std::uint64_t first = position / block_size_, end = first + count / block_size_;
  for (std::uint64_t index = first; index < end;) {
    std::uint8_t* to = out + (index - first) * block_size_;
    if (Block* block = find(index)) {
      std::memcpy(to, block->bytes.get(), block_size_);
      block->last_use = read_counter_;
      ++block->uses;
      ++index;
      continue;
    }
    // With 4096-byte blocks, a read of 16384 bytes at 8192 covers blocks 2 to 5. If only block 4
    // is cached, blocks 2 and 3 are one request, 4 is copied and 5 is a second request. A failing
    // run does not stop the loop; the first error is kept.
    std::uint64_t missing = 1;
    while (index + missing < end && find(index + missing) == nullptr) ++missing;
    const std::uint32_t error = read_missing(index, missing, to, read);
    if (result == 0) result = error;
    index += missing;
  }
  return result;
}

// One request for a run of missing blocks; they join the cache only when read without error.
std::uint32_t CBlockCache::read_missing(std::uint64_t first, std::uint64_t count, std::uint8_t* out,
                                        const file_reader& read) {
  const std::uint64_t bytes = count * block_size_;
  std::uint64_t done = 0;
  const std::uint32_t result = read(first * block_size_, out, bytes, &done);
  std::memset(out + done, 0, bytes - done);
  if (result != 0 || frozen) return result;
  for (std::uint64_t i = 0; i < count; ++i) {
    add(first + i, out + i * block_size_);
    // Checked after each block, so a long run cannot pile up far over the budget first. Even the
    // block just added may be freed, since the caller's buffer already holds its bytes.
    if (cached_bytes_ > budget_) trim();
  }
  return result;
}

// The index must not be cached yet, or its bytes would be counted twice. A failed buffer
// allocation only leaves the block uncached.
void CBlockCache::add(std::uint64_t index, const std::uint8_t* bytes) {
  if (!slots_.empty() && index >= slots_.size()) return;  // beyond the slots: not cached
  auto block = std::make_unique<Block>();
  block->bytes.reset(new (std::nothrow) std::uint8_t[block_size_]);
  if (!block->bytes) return;
  std::memcpy(block->bytes.get(), bytes, block_size_);
  block->last_use = read_counter_;
  block->uses = 1;
  if (!slots_.empty())
    slots_[index] = std::move(block);
  else
    blocks_[index] = std::move(block);
  cached_bytes_ += block_size_;
}

// The block must be cached, because the byte total is lowered without a check.
void CBlockCache::drop(std::uint64_t index) {
  if (!slots_.empty())
    slots_[index].reset();
  else
    blocks_.erase(index);
  cached_bytes_ -= block_size_;
}

void CBlockCache::trim() {
  p::MEMORYSTATUSEX memory{};
  if (query_memory_(&memory) && memory.ullAvailPhys > plentiful_physical &&
      memory.ullAvailVirtual > plentiful_virtual) {
    budget_ += budget_step;
    return;
  }
  // (last use, uses, index), oldest and least used first. The first and last slot count two
  // more uses: they hold a file's header and trailer, which are read again and again.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> order;
  auto consider = [&](std::uint64_t index, const Block& block) {
    const bool edge_slot = !slots_.empty() && (index == 0 || index + 1 == slots_.size());
    order.emplace_back(block.last_use, block.uses + (edge_slot ? 2u : 0u), index);
  };
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i]) consider(i, *slots_[i]);
  for (const auto& [index, block] : blocks_) consider(index, *block);
  // Uses decide only between blocks with the same last use: (4, 9, 2) is freed before (5, 1, 7) in
  // spite of its nine uses.
  std::sort(order.begin(), order.end());
  for (const auto& entry : order) {
    drop(std::get<2>(entry));
    if (cached_bytes_ <= budget_) break;
  }
}

// Only the overlap is copied, and the use stamps stay as they are. With 4096-byte blocks, 200
// bytes written at 4000 put 96 bytes at the end of block 0 and the other 104 at the start of block
// 1.
void CBlockCache::Update(std::uint64_t position, const std::uint8_t* bytes, std::uint64_t count) {
  if (count == 0) return;
  const std::uint64_t end = position + count;
  for (std::uint64_t index = position / block_size_; index * block_size_ < end; ++index) {
    Block* block = find(index);
    if (block == nullptr) continue;
    const std::uint64_t start = index * block_size_;
    const std::uint64_t from = std::max(start, position), to = std::min(start + block_size_, end);
    std::memcpy(block->bytes.get() + (from - start), bytes + (from - position), to - from);
  }
}

}  // namespace qel::root
