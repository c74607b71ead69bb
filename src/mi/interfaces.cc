#include "mi/interfaces.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "mi/testing/count_hooks.h"
#include "platform/interlockedapi.h"

namespace qel::mi {
namespace detail {

constexpr int kLastModuleWaits = 10;

namespace {

// The modules and the exportable objects of threads that have ended (and of updates made while a
// thread ends).
platform::LONGLONG volatile object_counters = 0;

std::uint64_t read_counters() {
  return static_cast<std::uint64_t>(platform::InterlockedCompareExchange64(&object_counters, 0, 0));
}

// Exportable objects are made and destroyed by the thousand on every thread (each task is one),
// mostly made on one thread and destroyed on another: one word that every thread changes would
// take its cache line from thread to thread twice per object. So each thread counts what it made
// and what it destroyed on a line of its own, which only that thread writes; a read sums them.
// Both counts only grow. A read takes every thread's destroyed count before any made count: an
// object is made before it is destroyed, so each destruction the read sees has its making seen
// too, and the sum never falls below the objects alive when the read began.
struct alignas(64) thread_counts : thread_exportable_counts {
  thread_counts* next = nullptr;  // in the list of every thread's counts, under its lock
  bool in_use = false;            // under the list's lock: a thread counts here
};

// The counts of every thread that counted, kept for the threads that come after one ends. Never
// freed: objects are destroyed during static destruction and in thread exits.
struct count_list {
  std::mutex lock;
  thread_counts* first = nullptr;  // under lock
};

count_list& counts_of_threads() {
  static count_list* const list = new count_list;
  return *list;
}

#if QEL_TEST_HOOKS
std::atomic<void (*)()> g_between_passes{nullptr};
#endif

void add_exportables(std::int32_t delta) { UpdateObjectCounters(pack_deltas(0, delta)); }

// Takes a free entry of the list, or a new one.
thread_counts* take_counts() {
  count_list& list = counts_of_threads();
  std::lock_guard guard(list.lock);
  for (thread_counts* counts = list.first; counts != nullptr; counts = counts->next) {
    if (counts->in_use) continue;
    counts->in_use = true;
    return counts;
  }
  auto* const counts = new thread_counts;
  counts->in_use = true;
  counts->next = list.first;
  list.first = counts;
  return counts;
}

// An ending thread leaves its balance in the word and its entry to the next thread.
void give_back(thread_counts* counts) {
  count_list& list = counts_of_threads();
  std::lock_guard guard(list.lock);
  const std::uint64_t made = counts->made.load(std::memory_order_relaxed);
  const std::uint64_t destroyed = counts->destroyed.load(std::memory_order_relaxed);
  add_exportables(static_cast<std::int32_t>(static_cast<std::uint32_t>(made - destroyed)));
  counts->made.store(0, std::memory_order_relaxed);
  counts->destroyed.store(0, std::memory_order_relaxed);
  counts->in_use = false;
}

constinit thread_local bool t_counts_given_back = false;

struct counts_owner {
  thread_counts* const counts = take_counts();
  ~counts_owner() {
    t_exportable_counts = nullptr;
    t_counts_given_back = true;  // what this thread does from now on goes to the word
    give_back(counts);
  }
};

std::uint32_t sum_exportables() {
  count_list& list = counts_of_threads();
  std::lock_guard guard(list.lock);
  std::uint64_t destroyed = 0;
  for (thread_counts* counts = list.first; counts != nullptr; counts = counts->next)
    destroyed += counts->destroyed.load(std::memory_order_acquire);
#if QEL_TEST_HOOKS
  if (const auto hook = g_between_passes.load()) hook();
#endif
  std::uint64_t made = 0;
  for (thread_counts* counts = list.first; counts != nullptr; counts = counts->next)
    made += counts->made.load(std::memory_order_acquire);
  return static_cast<std::uint32_t>(read_counters() >> 32) + static_cast<std::uint32_t>(made - destroyed);
}

}  // namespace

constinit thread_local thread_exportable_counts* t_exportable_counts = nullptr;

// The thread's first count makes its counts; a thread that gave them back counts in the word.
void count_exportable_without_counts(bool made) {
  if (!t_counts_given_back) {
    thread_local counts_owner owner;
    t_exportable_counts = owner.counts;
    count_exportable(made);
    return;
  }
  add_exportables(made ? 1 : -1);
}

std::int64_t pack_deltas(std::int32_t modules, std::int32_t exportables) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(exportables)) << 32) |
                                   static_cast<std::uint32_t>(modules));
}

void UpdateObjectCounters(std::int64_t packed_deltas) {
  const auto deltas = static_cast<std::uint64_t>(packed_deltas);
  for (;;) {
    const std::uint64_t old_value = read_counters();
    const auto low = static_cast<std::uint32_t>(old_value) + static_cast<std::uint32_t>(deltas);
    const auto high = static_cast<std::uint32_t>(old_value >> 32) + static_cast<std::uint32_t>(deltas >> 32);
    const std::uint64_t new_value = (static_cast<std::uint64_t>(high) << 32) | low;
    if (platform::InterlockedCompareExchange64(&object_counters, static_cast<platform::LONGLONG>(new_value),
                                               static_cast<platform::LONGLONG>(old_value)) ==
        static_cast<platform::LONGLONG>(old_value))
      return;
  }
}

std::uint32_t live_modules() { return static_cast<std::uint32_t>(read_counters()); }
std::uint32_t live_exportables() { return sum_exportables(); }

}  // namespace detail

#if QEL_TEST_HOOKS
namespace testing {
void set_between_count_passes(void (*hook)()) { detail::g_between_passes.store(hook); }
}  // namespace testing
#endif

InterfaceObjectReference::~InterfaceObjectReference() = default;

IExportable::~IExportable() { detail::count_exportable(false); }

// The last module waits a little for exportable objects that other threads are still
// releasing, then goes on whatever the count.
IModule::~IModule() {
  detail::UpdateObjectCounters(detail::pack_deltas(-1, 0));
  for (int wait = 0; wait < detail::kLastModuleWaits; ++wait) {
    if (detail::live_modules() != 0 || detail::live_exportables() <= 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qel::mi

namespace qel {

ModuleInterfaceBase::ModuleInterfaceBase() { mi::detail::UpdateObjectCounters(mi::detail::pack_deltas(1, 0)); }
ModuleInterfaceBase::ModuleInterfaceBase(const ModuleInterfaceBase&) : ModuleInterfaceBase() {}

}  // namespace qel
