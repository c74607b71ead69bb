// Thread statistics: wall-clock time from the performance counter, the thread's processor time
// ("cycles"), its kernel and user times, the two frequencies that turn them into seconds, and
// the process-wide table that counts per thread how many uses are open.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "qel_test_hooks.h"

namespace qel::perfstats {

struct TimePoint {
  std::int64_t counter = 0;  // performance counter
  std::uint64_t cycles = 0;  // cycle time of the calling thread

  // A value whose call fails stays 0.
  static TimePoint now();
};

// Three optional parts, each followed by its validity flag.
struct thread_times {
  std::uint64_t cycle_time = 0;
  bool cycle_time_valid = false;
  std::int64_t creation_time = 0;  // 100-ns ticks since 1970-01-01 UTC
  std::int64_t exit_time = 0;      // 100-ns ticks since 1970-01-01 UTC
  std::int64_t kernel_time = 0;    // 100-ns units
  std::int64_t user_time = 0;      // 100-ns units
  bool times_valid = false;
  std::array<std::uint8_t, 32> reserved{};  // never set here, carried through unchanged
  bool reserved_valid = false;
};

// The performance-counter frequency, computed once; a quiet NaN when the system reports 0.
double qpc_frequency();
// The processor clock in Hz, computed once from the registry's "~MHz" value. A failed read
// throws the registry's error and is tried again by the next call.
double cpu_frequency();

// The previous record updated for the calling thread: each part only when its call succeeds.
thread_times get_current_thread_times(thread_times previous);

// FILETIME ticks (since 1601) of a creation or exit time as ticks since 1970.
std::int64_t filetime_ticks_to_unix_ticks(std::uint64_t filetime_ticks);

// The process-wide table of open uses per thread; a lifetime singleton of longevity 10.
class ThreadStats {
 public:
  // The singleton can be had (created on first use): neither failed nor destroyed. Never throws.
  static bool is_available() noexcept;
  static ThreadStats& instance();

  // Adds a use of the thread (creating its entry) and returns the entry's stored record; a
  // record with all flags clear when the table is not available.
  static thread_times acquire(std::uint32_t thread_id);
  // Drops a use, removing the entry at zero; a record with all flags clear for an unknown thread.
  static thread_times release(std::uint32_t thread_id);

#if QEL_TEST_HOOKS
  // For tests: the open uses of a thread (0 when it has no entry).
  static std::uint64_t use_count(std::uint32_t thread_id);
#endif  // QEL_TEST_HOOKS

  ThreadStats();

 private:
  struct entry {
    thread_times stored;  // created empty; nothing in this program writes it
    std::uint64_t uses = 0;
  };

  std::shared_mutex lock_;
  std::unordered_map<std::uint32_t, entry> threads_;
};

namespace detail {
// The reader of the "~MHz" value: the seam through which cpu_frequency reaches the registry.
std::uint32_t read_processor_mhz();
}  // namespace detail

}  // namespace qel::perfstats
