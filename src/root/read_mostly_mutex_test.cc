#include "root/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "order_log.h"

namespace qel::threading {
namespace {

using testing::read_mostly_wait;

// What the threads did, in order, with the waits they started (seen through the lock's test
// hook) as "writer waits" and "reader waits".
struct observed_order {
  static test::order_log* current;
  test::order_log log;

  observed_order() {
    current = &log;
    testing::set_read_mostly_wait_observer([](read_mostly_wait reason) {
      current->add(reason == read_mostly_wait::for_readers ? "writer waits" : "reader waits");
    });
  }
  ~observed_order() { testing::set_read_mostly_wait_observer(nullptr); }
  // The entries without the waits.
  std::vector<std::string> done() {
    std::vector<std::string> entries = log.entries();
    std::erase_if(entries, [](const std::string& entry) { return entry.ends_with(" waits"); });
    return entries;
  }
};
test::order_log* observed_order::current = nullptr;

TEST(ReadMostlyMutexConcurrency, ReadersHoldItTogether) {
  read_mostly_mutex mutex;
  constexpr int kReaders = 8;
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  std::atomic<int> saw_all{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock reading(mutex);
      std::unique_lock guard(lock);
      ++inside;
      changed.notify_all();
      // Every reader is inside at once; the bound only keeps a broken lock from hanging the run.
      if (changed.wait_for(guard, std::chrono::seconds(30), [&] { return inside == kReaders; })) ++saw_all;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(saw_all.load(), kReaders);
}

// A broken lock lets the writer or the second reader in at once: that is seen, not waited for.
TEST(ReadMostlyMutexConcurrency, AWriterWaitsForTheReadersAndNewReadersWaitBehindIt) {
  read_mostly_mutex mutex;
  observed_order order;
  mutex.lock_shared();
  std::thread writer([&] {
    std::unique_lock writing(mutex);
    order.log.add("writer");
  });
  order.log.await_any({"writer waits", "writer"});
  std::thread reader([&] {
    std::shared_lock reading(mutex);
    order.log.add("reader");
  });
  order.log.await_any({"reader waits", "reader"});
  EXPECT_TRUE(order.done().empty());  // both wait for the first reader
  order.log.add("first reader leaves");
  mutex.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order.done(), (std::vector<std::string>{"first reader leaves", "writer", "reader"}));
}

// Writers keep two numbers equal; readers never see them apart, and no write is lost.
TEST(ReadMostlyMutexConcurrency, WritersExcludeEachOtherAndTheReaders) {
  read_mostly_mutex mutex;
  long first = 0, second = 0;
  constexpr int kWriters = 4, kWrites = 2000, kReaders = 4, kReads = 20000;
  std::atomic<int> apart{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        std::unique_lock writing(mutex);
        ++first;
        ++second;
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        std::shared_lock reading(mutex);
        if (first != second) ++apart;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(apart.load(), 0);
  EXPECT_EQ(first, kWriters * kWrites);
  EXPECT_EQ(second, kWriters * kWrites);
}

}  // namespace
}  // namespace qel::threading
