/*
 * Checks that the 64-bit random source gives distinct values, in one thread and across several,
 * and that threads can be named from outside. The seeding tests inject failures into the platform
 * calls that supply entropy, then look at the numbers or at which failures were used up. The
 * concurrent tests hold threads on a condition variable, either to release them together or to
 * keep one alive while it is renamed.
 */
#include "root/random.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileapi.h"
#include "platform/processthreadsapi.h"
#include "platform/profileapi.h"
#include "platform/sysinfoapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/wincrypt.h"

namespace qel::root {
namespace {
namespace p = qel::platform;

// The optional entropy sources, each failing with its own error.
const std::vector<std::pair<const char*, p::DWORD>> kOptionalSources = {
    {"GlobalMemoryStatusEx", 8},     {"GetDiskFreeSpaceExW", 21},          {"GetSystemTimes", 31},
    {"QueryPerformanceCounter", 87}, {"CryptAcquireContextW", 0x80090016},
};

TEST(Random, ConsecutiveCallsDiffer) {
  std::set<std::uint64_t> values;
  for (int i = 0; i < 10000; ++i) values.insert(random64());
  // The set drops repeats, so a full count means no value came twice. Among 10000 uniform 64-bit
  // values a chance repeat has odds of about 3 in 10^12.
  EXPECT_EQ(values.size(), 10000u);
}

TEST(Random, AllOptionalSourcesFailingStillGivesNumbers) {
  p::testing::failure_scope scope;
  // The failures have to last through three seedings here, the one behind the first random64() and
  // the two direct ones, hence -1 and not a count of 1.
  for (const auto& [function, error] : kOptionalSources) p::testing::inject_failure(function, error, -1);
  // Each test runs in its own process, so this first call seeds the pool under the failures.
  const std::uint64_t first = random64();
  EXPECT_NE(random64(), first);
  std::uint8_t a[32], b[32];
  detail::seed_entropy_pool(a);
  detail::seed_entropy_pool(b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);  // time and time-stamp counter still differ
}

// The seeding asks every optional source once: an injected single failure is used up by it.
TEST(Random, SeedingAsksEveryOptionalSource) {
  p::testing::failure_scope scope;
  for (const auto& [function, error] : kOptionalSources) p::testing::inject_failure(function, error, 1);
  std::uint8_t seed[32];
  detail::seed_entropy_pool(seed);

  p::MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  // From here on each source is called directly. A source the seeding had skipped would still have
  // its failure pending, and its call would return false.
  EXPECT_TRUE(p::GlobalMemoryStatusEx(&memory));
  p::ULARGE_INTEGER free_bytes{};
  EXPECT_TRUE(p::GetDiskFreeSpaceExW(nullptr, &free_bytes, nullptr, nullptr));
  p::FILETIME idle{}, kernel{}, user{};
  EXPECT_TRUE(p::GetSystemTimes(&idle, &kernel, &user));
  p::LARGE_INTEGER counter{};
  EXPECT_TRUE(p::QueryPerformanceCounter(&counter));
  p::HCRYPTPROV provider = 0;
  EXPECT_TRUE(p::CryptAcquireContextW(&provider, nullptr, nullptr, p::PROV_RSA_FULL, p::CRYPT_VERIFYCONTEXT));
  p::CryptReleaseContext(provider, 0);
}

TEST(Random, FailingDrawStillSeeds) {
  p::testing::failure_scope scope;
  p::testing::inject_failure("CryptGenRandom", 0x80090020, 1);
  std::uint8_t seed[32] = {};
  detail::seed_entropy_pool(seed);
  const std::uint8_t zero[32] = {};
  // The buffer started as zeros, so a seeding that gave up at the failed draw without writing
  // would compare equal.
  EXPECT_NE(std::memcmp(seed, zero, sizeof seed), 0);
  std::uint8_t byte = 0;
  p::HCRYPTPROV provider = 0;
  ASSERT_TRUE(p::CryptAcquireContextW(&provider, nullptr, nullptr, p::PROV_RSA_FULL, p::CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(p::CryptGenRandom(provider, 1, &byte));  // the injected failure was the seeding's
  p::CryptReleaseContext(provider, 0);
}

TEST(RandomConcurrency, DistinctValuesAcrossThreads) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 2000;
  // Sized before the threads start: each thread appends to its own inner vector, and the outer one
  // never moves, so the draws need no lock.
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::mutex start_lock;
  std::condition_variable start;
  bool go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it; the references stay
    // valid because the threads are joined before the locals go.
    threads.emplace_back([&, t] {
      {
        std::unique_lock lock(start_lock);
        // The predicate also covers a thread that arrives after notify_all(): it sees go already
        // set and does not wait.
        start.wait(lock, [&] { return go; });
      }
      for (int i = 0; i < kCalls; ++i) drawn[t].push_back(random64());  // the first call seeds
    });
  }
  {
    std::lock_guard lock(start_lock);
    go = true;
  }
  start.notify_all();
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> values;
  for (const auto& list : drawn) values.insert(list.begin(), list.end());
  // 16 threads with 2000 calls each must give 32000 different values; threads sharing a state
  // without protection could repeat some.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kThreads * kCalls));
}

// A thread that waits until told to end, so that it can be named from outside.
class parked_thread {
 public:
  // Returns only once run() has stored the id, so id() can read it without the lock: it is not
  // written again.
  parked_thread() : thread_([this] { run(); }) {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return id_ != 0; });
  }
  // Sets the flag under the lock so that the wake-up cannot be missed, then joins, since
  // destroying a joinable std::thread terminates the program.
  ~parked_thread() {
    {
      std::lock_guard lock(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::uint32_t id() const { return id_; }

 private:
  void run() {
    std::unique_lock lock(lock_);
    id_ = p::GetCurrentThreadId();
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::uint32_t id_ = 0;
  bool done_ = false;
  // Declared last, so the mutex, the condition variable and both flags exist before the thread
  // starts using them.
  std::thread thread_;
};

TEST(ThreadNameConcurrency, SetThreadNameRenamesTheThread) {
  struct name_case {
    const char* name;
    const char* given;
    std::string shown;  // Linux keeps 15 bytes
  };
  // In the last case eight two-byte letters make 16 bytes. A cut at 15 would split the eighth, so
  // seven letters, 14 bytes, remain.
  const std::vector<name_case> cases = {
      {"short name", "qel-worker", "qel-worker"},
      {"fifteen bytes", "abcdefghijklmno", "abcdefghijklmno"},
      {"longer name is cut", "BugReport log writer", "BugReport log w"},
      {"cut falls before a split UTF-8 sequence", "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4",
       "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"},
  };
  parked_thread worker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_thread_name(worker.id(), c.given);
    EXPECT_EQ(p::thread_name_of(worker.id()), c.shown);
  }
  set_thread_name(worker.id(), nullptr);  // no name: nothing changes
  EXPECT_EQ(p::thread_name_of(worker.id()), "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4");
  set_thread_name(p::GetCurrentThreadId(), "qel-main");
  EXPECT_EQ(p::thread_name_of(p::GetCurrentThreadId()), "qel-main");
}

TEST(ThreadName, UnknownThreadIsIgnored) {
  set_thread_name(0x7FFFFFF0, "nobody");  // returns normally
  EXPECT_EQ(p::thread_name_of(0x7FFFFFF0), "");
}

}  // namespace
}  // namespace qel::root
