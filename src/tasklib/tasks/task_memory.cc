#include "tasklib/tasks/task_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "tasklib/testing/task_memory_probe.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QEL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QEL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QEL_POISON(address, size) ((void)(address), (void)(size))
#define QEL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace qel::tasklib::detail {
namespace {

// Blocks come in classes of 64 bytes up to 1 KiB (a task with a small function takes about 600).
constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 16;
// What a thread keeps of one class in each of its two lists (blocks it freed itself, blocks
// others gave back), and so the bound on what a thread that stops making tasks holds on to:
// enough for a processor's whole queue of small tasks (16,384 blocks of up to 496 bytes), made in
// one burst by a producer that runs ahead of its worker. Blocks beyond it cost a general
// allocation freed by another thread, several times the rest of an empty task's way.
constexpr std::size_t kCachedBytes = 8 * 1024 * 1024;
// Blocks of another thread's cache that a thread collects before it hands them back at once.
constexpr std::size_t kBatch = 32;

struct block_cache;

// In front of every block; the task's memory follows, aligned as std::max_align_t.
struct alignas(std::max_align_t) block_header {
  block_cache* owner;  // null: the general allocator's, whoever frees it
  block_header* next;  // in a list of free blocks
};

std::size_t class_of(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }
std::size_t payload_of_class(std::size_t which) { return (which + 1) * kGranule; }
std::size_t limit_of_class(std::size_t which) {
  return std::max<std::size_t>(kBatch, kCachedBytes / (payload_of_class(which) + sizeof(block_header)));
}

void* payload(block_header* header) { return header + 1; }
block_header* header_of(void* block) { return static_cast<block_header*>(block) - 1; }

void release(block_header* header, std::size_t which) {
  QEL_UNPOISON(payload(header), payload_of_class(which));
  ::operator delete(header);
}

void release_chain(block_header* first, std::size_t which) {
  while (first != nullptr) release(std::exchange(first, first->next), which);
}

// Blocks that other threads gave back: pushed by them, taken all at once by the owner. The count
// rises before a push and falls after the owner took the blocks, so it is never below the
// blocks in the list.
struct alignas(64) returned_list {
  std::atomic<block_header*> head{nullptr};
  std::atomic<std::int64_t> count{0};
};

// The mark of a cache whose thread has ended: blocks given back to it go to the general allocator.
block_header g_closed_mark{};
block_header* closed() { return &g_closed_mark; }

struct block_cache {
  returned_list returned[kClasses];
  // The owner's alone.
  block_header* kept[kClasses] = {};
  std::size_t kept_count[kClasses] = {};
  // Under the list's lock.
  block_cache* next = nullptr;
  bool in_use = false;
};

// Every cache ever made: a thread that ends leaves its cache to the next thread, since blocks
// made from it may still come back. Never freed, as blocks are freed during static destruction.
struct cache_list {
  std::mutex lock;
  block_cache* first = nullptr;  // under lock
};

cache_list& caches() {
  static cache_list* const list = new cache_list;
  return *list;
}

block_cache* take_cache() {
  cache_list& list = caches();
  std::lock_guard guard(list.lock);
  for (block_cache* cache = list.first; cache != nullptr; cache = cache->next) {
    if (cache->in_use) continue;
    cache->in_use = true;
    for (returned_list& returned : cache->returned) returned.head.store(nullptr, std::memory_order_release);
    return cache;
  }
  auto* const cache = new block_cache;
  cache->in_use = true;
  cache->next = list.first;
  list.first = cache;
  return cache;
}

#if QEL_TEST_HOOKS
std::mutex& swap_hook_lock() {
  static auto* const lock = new std::mutex;
  return *lock;
}
std::function<void()>& swap_hook() {  // under swap_hook_lock()
  static auto* const hook = new std::function<void()>;
  return *hook;
}
// The hook a test set, once: between a give-back's look at a list and its swap.
void before_give_back_swap() {
  std::function<void()> hook;
  {
    std::lock_guard guard(swap_hook_lock());
    hook = std::exchange(swap_hook(), nullptr);
  }
  if (hook) hook();
}
#else
void before_give_back_swap() {}
#endif

// Gives a chain of blocks of one class back to their cache; false when the cache is full or
// closed (the caller frees them, and only them).
bool give_back(block_cache& owner, std::size_t which, block_header* first, block_header* last, std::size_t count) {
  returned_list& returned = owner.returned[which];
  const auto added = static_cast<std::int64_t>(count);
  if (returned.count.fetch_add(added, std::memory_order_relaxed) + added >
      static_cast<std::int64_t>(limit_of_class(which))) {
    returned.count.fetch_sub(added, std::memory_order_relaxed);
    return false;
  }
  block_header* head = returned.head.load(std::memory_order_relaxed);
  do {
    if (head == closed()) {
      // A look before the owner closed the list linked the chain to the blocks it held, which
      // went with the owner.
      last->next = nullptr;
      returned.count.fetch_sub(added, std::memory_order_relaxed);
      return false;
    }
    last->next = head;
    before_give_back_swap();
  } while (!returned.head.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
  return true;
}

// Blocks of one other cache and class that the thread freed, handed back together.
struct outgoing_batch {
  block_cache* owner = nullptr;
  std::size_t which = 0;
  block_header* first = nullptr;
  block_header* last = nullptr;
  std::size_t count = 0;

  void add(block_cache* to, std::size_t of_class, block_header* header) {
    if (count != 0 && (to != owner || of_class != which)) send();
    if (count == 0) {
      owner = to;
      which = of_class;
      last = header;
    }
    header->next = first;
    first = header;
    if (++count == kBatch) send();
  }
  void send() noexcept {
    if (count == 0) return;
    if (!give_back(*owner, which, first, last, count)) release_chain(first, which);
    first = last = nullptr;
    count = 0;
  }
};

struct thread_blocks;
constinit thread_local thread_blocks* t_blocks = nullptr;
constinit thread_local bool t_blocks_gone = false;

// The calling thread's cache and batch. When the thread ends, its cache is closed and left to
// the next thread; what the thread does with task memory after that goes to the general
// allocator.
struct thread_blocks {
  block_cache* const cache = take_cache();
  outgoing_batch batch;

  ~thread_blocks() {
    t_blocks = nullptr;
    t_blocks_gone = true;
    batch.send();
    for (std::size_t which = 0; which < kClasses; ++which) {
      release_chain(std::exchange(cache->kept[which], nullptr), which);
      cache->kept_count[which] = 0;
      returned_list& returned = cache->returned[which];
      block_header* const taken = returned.head.exchange(closed(), std::memory_order_acquire);
      std::int64_t count = 0;
      for (block_header* header = taken; header != nullptr; header = header->next) ++count;
      release_chain(taken, which);
      returned.count.fetch_sub(count, std::memory_order_relaxed);
    }
    cache_list& list = caches();
    std::lock_guard guard(list.lock);
    cache->in_use = false;
  }
};

thread_blocks* this_thread_blocks() {
  if (t_blocks != nullptr || t_blocks_gone) return t_blocks;
  thread_local thread_blocks blocks;
  t_blocks = &blocks;
  return t_blocks;
}

// The blocks others gave back become the owner's own.
void collect_returned(block_cache& cache, std::size_t which) {
  returned_list& returned = cache.returned[which];
  if (returned.head.load(std::memory_order_relaxed) == nullptr) return;
  block_header* const taken = returned.head.exchange(nullptr, std::memory_order_acquire);
  std::size_t count = 0;
  block_header* last = nullptr;
  for (block_header* header = taken; header != nullptr; header = header->next) {
    last = header;
    ++count;
  }
  if (last == nullptr) return;
  last->next = cache.kept[which];
  cache.kept[which] = taken;
  cache.kept_count[which] += count;
  returned.count.fetch_sub(static_cast<std::int64_t>(count), std::memory_order_relaxed);
}

void* new_block(block_cache* owner, std::size_t which) {
  auto* const header = static_cast<block_header*>(::operator new(sizeof(block_header) + payload_of_class(which)));
  header->owner = owner;
  header->next = nullptr;
  return payload(header);
}

}  // namespace

void* allocate_task_block(std::size_t size) {
  if (size == 0 || size > kGranule * kClasses) {
    auto* const header = static_cast<block_header*>(::operator new(sizeof(block_header) + size));
    header->owner = nullptr;
    return payload(header);
  }
  const std::size_t which = class_of(size);
  thread_blocks* const blocks = this_thread_blocks();
  if (blocks == nullptr) return new_block(nullptr, which);
  block_cache& cache = *blocks->cache;
  if (cache.kept[which] == nullptr) collect_returned(cache, which);
  block_header* const header = cache.kept[which];
  if (header == nullptr) return new_block(&cache, which);
  cache.kept[which] = header->next;
  --cache.kept_count[which];
  QEL_UNPOISON(payload(header), payload_of_class(which));
  return payload(header);
}

void free_task_block(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  block_header* const header = header_of(block);
  block_cache* const owner = header->owner;
  if (owner == nullptr) {
    ::operator delete(header);
    return;
  }
  const std::size_t which = class_of(size);
  QEL_POISON(block, payload_of_class(which));
  thread_blocks* const blocks = this_thread_blocks();
  if (blocks == nullptr) {
    header->next = nullptr;
    if (!give_back(*owner, which, header, header, 1)) release(header, which);
    return;
  }
  if (owner != blocks->cache) {
    blocks->batch.add(owner, which, header);
    return;
  }
  if (blocks->cache->kept_count[which] >= limit_of_class(which)) {
    release(header, which);
    return;
  }
  header->next = blocks->cache->kept[which];
  blocks->cache->kept[which] = header;
  ++blocks->cache->kept_count[which];
}

void pass_on_freed_task_blocks() noexcept {
  if (t_blocks != nullptr) t_blocks->batch.send();
}

}  // namespace qel::tasklib::detail

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {
using namespace detail;
std::size_t task_blocks_kept(std::size_t size) {
  thread_blocks* const blocks = this_thread_blocks();
  if (blocks == nullptr) return 0;
  const std::size_t which = class_of(size);
  std::size_t returned = 0;
  for (block_header* header = blocks->cache->returned[which].head.load(); header != nullptr && header != closed();
       header = header->next)
    ++returned;
  return blocks->cache->kept_count[which] + returned;
}
std::size_t task_block_limit(std::size_t size) { return limit_of_class(class_of(size)); }
std::size_t task_block_batch() { return kBatch; }
void run_once_before_a_give_back_swaps(std::function<void()> hook) {
  std::lock_guard guard(swap_hook_lock());
  swap_hook() = std::move(hook);
}
}  // namespace qel::tasklib::testing
#endif
