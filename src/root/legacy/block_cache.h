// The optional cache of whole file blocks under the allocated windows of CGenericFile. Blocks
// of one size live in an array of slots (one per block index below the slot count) or, with no
// slots, in an ordered map by position. A cache that outgrows its budget first asks the system
// whether memory is plentiful (then the budget grows by 16 MiB) and otherwise frees the least
// recently and least often used blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/sysinfoapi.h"

namespace qel::root {

class CBlockCache {
 public:
  // Reads `count` bytes at `position` into `out`; stores the bytes read in *done; 0 or the error.
  using file_reader =
      std::function<std::uint32_t(std::uint64_t position, std::uint8_t* out, std::uint64_t count, std::uint64_t* done)>;
  using memory_status = bool (*)(platform::MEMORYSTATUSEX* status);

  static constexpr std::uint64_t plentiful_physical = 0x6000000;
  static constexpr std::uint64_t plentiful_virtual = 0x4000000;
  static constexpr std::uint64_t budget_step = 0x1000000;

  // `slot_count` 0 keeps blocks in a map. `query_memory` is GlobalMemoryStatusEx unless a test
  // gives another.
  CBlockCache(std::uint64_t block_size, std::uint64_t budget, std::size_t slot_count = 0,
              memory_status query_memory = nullptr);

  // Whole aligned blocks come from the cache and missing runs from `read` in one request each
  // (zeros past the end of the file); an unaligned request bypasses the cache. Returns 0 or the
  // error of the first failing read; the bytes are always `count` long (zero-padded).
  std::uint32_t Read(std::uint64_t position, std::uint8_t* out, std::uint64_t count, const file_reader& read);
  // Copies written bytes into every cached block they overlap.
  void Update(std::uint64_t position, const std::uint8_t* bytes, std::uint64_t count);

  bool frozen = false;  // no more blocks are added
  std::uint64_t block_size() const { return block_size_; }
  std::uint64_t budget() const { return budget_; }
  std::uint64_t cached_bytes() const { return cached_bytes_; }
  std::uint64_t read_counter() const { return read_counter_; }
  bool contains(std::uint64_t position) const { return find(position / block_size_) != nullptr; }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t last_use = 0;
    std::uint32_t uses = 0;
  };

  Block* find(std::uint64_t index) const;
  void add(std::uint64_t index, const std::uint8_t* bytes);
  void drop(std::uint64_t index);
  void trim();
  std::uint32_t read_missing(std::uint64_t first, std::uint64_t count, std::uint8_t* out, const file_reader& read);

  std::uint64_t block_size_;
  std::uint64_t budget_;
  memory_status query_memory_;
  std::vector<std::unique_ptr<Block>> slots_;
  std::map<std::uint64_t, std::unique_ptr<Block>> blocks_;
  std::uint64_t cached_bytes_ = 0;
  std::uint64_t read_counter_ = 0;
};

}  // namespace qel::root
