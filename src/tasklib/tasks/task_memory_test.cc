#include "tasklib/tasks/task_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tasklib/testing/task_memory_probe.h"

namespace qel::tasklib {
namespace {

using detail::allocate_task_block;
using detail::free_task_block;

constexpr std::size_t kTaskSize = 600;  // about a task with a small function

std::vector<void*> allocate_blocks(std::size_t count, std::size_t size = kTaskSize) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(allocate_task_block(size));
  return blocks;
}

void free_blocks(const std::vector<void*>& blocks, std::size_t size = kTaskSize) {
  for (void* block : blocks) free_task_block(block, size);
}

TEST(TaskMemory, ABlockFreedByItsOwnThreadIsItsNextOne) {
  void* const first = allocate_task_block(kTaskSize);
  free_task_block(first, kTaskSize);
  void* const again = allocate_task_block(kTaskSize + 30);  // the same class of 64 bytes
  EXPECT_EQ(again, first);
  free_task_block(again, kTaskSize + 30);
}

TEST(TaskMemory, WhatAThreadKeepsOfItsOwnIsBounded) {
  const std::size_t limit = testing::task_block_limit(kTaskSize);
  EXPECT_EQ(limit, std::size_t{8 * 1024 * 1024} / (640 + 16)) << "8 MiB a list, blocks of 640 bytes and their header";
  free_blocks(allocate_blocks(limit + 10));
  EXPECT_EQ(testing::task_blocks_kept(kTaskSize), limit);
}

// Large blocks come from the general allocator and go back there.
TEST(TaskMemory, BlocksAbove1KiBAreNotCached) {
  const std::size_t kept = testing::task_blocks_kept(kTaskSize);
  for (int round = 0; round < 3; ++round) {
    void* const block = allocate_task_block(4096);
    std::memset(block, 0xA5, 4096);
    free_task_block(block, 4096);
  }
  EXPECT_EQ(testing::task_blocks_kept(kTaskSize), kept);
}

// The maker is a thread of its own, whose lists begin empty: the other tests of the process may
// have filled the main thread's to their bound.
TEST(TaskMemoryConcurrency, BlocksFreedByAnotherThreadGoBackToTheThreadThatMadeThem) {
  std::thread([] {
    // A whole batch goes back by itself; a part of one when the freeing thread passes it on.
    const std::size_t count = testing::task_block_batch() + 3;
    const std::vector<void*> made = allocate_blocks(count);
    std::thread([&made] {
      free_blocks(made);
      detail::pass_on_freed_task_blocks();
    }).join();
    EXPECT_EQ(testing::task_blocks_kept(kTaskSize), count);
    const std::vector<void*> again = allocate_blocks(count);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(made.begin(), made.end()));
    free_blocks(again);
  }).join();
}

TEST(TaskMemoryConcurrency, WhatOtherThreadsGiveBackIsBounded) {
  const std::size_t limit = testing::task_block_limit(kTaskSize);
  const std::vector<void*> made = allocate_blocks(2 * limit);
  std::thread([&made] {
    free_blocks(made);
    detail::pass_on_freed_task_blocks();
  }).join();
  const std::size_t kept = testing::task_blocks_kept(kTaskSize);
  EXPECT_LE(kept, limit);
  EXPECT_GT(kept, limit - testing::task_block_batch());
}

// Blocks of a thread that has ended go to the general allocator; the next thread takes over its
// cache empty.
TEST(TaskMemoryConcurrency, BlocksOfAThreadThatEndedAreNotKept) {
  std::vector<void*> made;
  std::thread([&made] { made = allocate_blocks(5); }).join();
  free_blocks(made);
  std::size_t kept_by_next = 1;
  std::thread([&kept_by_next] {
    void* const block = allocate_task_block(kTaskSize);
    kept_by_next = testing::task_blocks_kept(kTaskSize);
    free_task_block(block, kTaskSize);
  }).join();
  EXPECT_EQ(kept_by_next, 0u);
}

// A thread gives a block back while the block's maker ends: its look at the maker's list comes
// before the maker closes it (and frees the blocks the list held), its swap after. The swap
// fails and the thread frees what it gave, and nothing of the list it had looked at.
TEST(TaskMemoryConcurrency, ABlockGivenBackWhileItsMakerEndsIsFreedAloneByTheGiver) {
  const std::size_t batch = testing::task_block_batch();
  std::mutex lock;
  std::condition_variable changed;
  std::vector<void*> made;  // under lock until made_all
  bool made_all = false;    // under lock
  bool may_end = false;     // under lock
  std::thread maker([&] {
    std::vector<void*> blocks = allocate_blocks(batch + 1);
    std::unique_lock guard(lock);
    made = std::move(blocks);
    made_all = true;
    changed.notify_all();
    changed.wait(guard, [&] { return may_end; });
  });  // its end closes its list and frees the blocks given back to it
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return made_all; });
  }
  std::thread([&] {
    free_blocks(std::vector<void*>(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(batch)));
    EXPECT_EQ(made.size(), batch + 1) << "a whole batch went back by itself; the maker's list holds it";
    testing::run_once_before_a_give_back_swaps([&] {
      {
        std::lock_guard guard(lock);
        may_end = true;
      }
      changed.notify_all();
      maker.join();
    });
    free_task_block(made.back(), kTaskSize);
    detail::pass_on_freed_task_blocks();
  }).join();
  EXPECT_FALSE(maker.joinable()) << "the hook ran";
}

// A producer makes blocks, a consumer frees them, while the producer goes on making: every
// block it gets is whole and no other block's.
TEST(TaskMemoryConcurrency, AProducerAndAConsumerShareNoBlock) {
  constexpr int kBlocks = 20'000;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<void*> handed;  // under lock
  bool done = false;         // under lock
  std::thread consumer([&] {
    for (;;) {
      void* block = nullptr;
      {
        std::unique_lock guard(lock);
        ready.wait(guard, [&] { return done || !handed.empty(); });
        if (handed.empty()) break;
        block = handed.front();
        handed.pop_front();
      }
      const auto* bytes = static_cast<const std::uint64_t*>(block);
      const std::uint64_t mark = bytes[0];
      for (std::size_t word = 1; word < kTaskSize / 8; ++word) ASSERT_EQ(bytes[word], mark + word);
      free_task_block(block, kTaskSize);
    }
    detail::pass_on_freed_task_blocks();
  });
  for (std::uint64_t i = 0; i < kBlocks; ++i) {
    auto* const bytes = static_cast<std::uint64_t*>(allocate_task_block(kTaskSize));
    for (std::size_t word = 0; word < kTaskSize / 8; ++word) bytes[word] = i * 1000 + word;
    std::lock_guard guard(lock);
    handed.push_back(bytes);
    ready.notify_one();
  }
  {
    std::lock_guard guard(lock);
    done = true;
    ready.notify_one();
  }
  consumer.join();
}

}  // namespace
}  // namespace qel::tasklib
