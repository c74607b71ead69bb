// The hand-off of a store's change records: in the order they were queued, one thread at a time,
// none waiting for another's callback; and the in-memory store's two writers of one key.
#include "settings/storage/accessors/ordered_reports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "root/text.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/report_gate.h"
#include "settings/storage/values/value_conversions.h"

// Its own namespace: the unity build compiles it beside the other tests of the folder.
namespace qel::settings_accessor::ordered_reports_test {
namespace {

using settings::testing::ChangeWaiter;
using settings::testing::ReportGate;
using settings_lite::Value;
using Lines = std::vector<std::string>;
using Records = ordered_reports::Records;

Records KeyIs(const wchar_t* value) { return {{ChangeType::modified, L"s", L"k", Value(std::wstring(value))}}; }

std::string Text(const Change::Record& record) { return root::to_narrow(settings_lite::to_wstring(record.value)); }

// A thread that finds another delivering leaves its records to it and returns at once; the
// delivering thread hands them on after its own. A record queued by a callback (the store used
// again from its own report) comes after the batch it was queued from, without a deadlock.
TEST(OrderedReportsConcurrency, RecordsQueuedMeanwhileFollowOnTheDeliveringThread) {
  ordered_reports reports;
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, open = false;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  const ordered_reports::Notify notify = [&](const Change::Record& record) {
    std::unique_lock guard(lock);
    seen.emplace_back(Text(record), std::this_thread::get_id());
    if (Text(record) != "1") return;
    entered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
    guard.unlock();
    reports.queue(KeyIs(L"3"));  // the callback makes the store work out another record
    reports.deliver(notify);
  };
  reports.queue(KeyIs(L"1"));
  std::thread first([&] { reports.deliver(notify); });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return entered; }));
  }
  reports.queue(KeyIs(L"2"));
  reports.deliver(notify);  // returns at once: the first thread delivers
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(seen.size(), 1u);
    open = true;
    changed.notify_all();
  }
  first.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "1");
  EXPECT_EQ(seen[1].first, "2");
  EXPECT_EQ(seen[2].first, "3");
  for (const auto& [text, thread] : seen) EXPECT_EQ(thread, seen[0].second) << text;
}

// A callback's exception stops no record; the first one reaches the delivering thread's caller
// once all are out, and the next delivery starts afresh.
TEST(OrderedReportsConcurrency, ACallbacksExceptionComesOutAfterEveryRecord) {
  ordered_reports reports;
  std::vector<std::string> seen;
  const ordered_reports::Notify notify = [&](const Change::Record& record) {
    seen.push_back(Text(record));
    if (Text(record) != "3") throw std::runtime_error("callback " + Text(record));
  };
  reports.queue({{ChangeType::added, L"s", L"k", Value(std::wstring(L"1"))},
                 {ChangeType::modified, L"s", L"k", Value(std::wstring(L"2"))}});
  reports.queue(KeyIs(L"3"));
  try {
    reports.deliver(notify);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "callback 1");
  }
  EXPECT_EQ(seen, (Lines{"1", "2", "3"}));
  reports.queue(KeyIs(L"3"));
  reports.deliver(notify);
  EXPECT_EQ(seen, (Lines{"1", "2", "3", "3"}));
}

// Two writers of one key in the in-memory store: the first one's report is held at the callback's
// door while the second writes; the subscriber's last report is the value the store holds.
TEST(OrderedReportsConcurrency, TwoWritersOfAMemoryStoreKeyReportInTheOrderTheyWrote) {
  MapAccessor store;
  ChangeWaiter waiter;
  store.SetChangeCallback([&waiter](ChangeType, std::wstring_view, std::wstring_view, const Value& value) {
    waiter.Add(root::to_narrow(settings_lite::to_wstring(value)));
  });
  ReportGate gate;
  gate.Arm(L"s", L"k", L"1", L"2");
  std::thread first([&] { store.Write(L"s", L"k", Value(std::wstring(L"1"))); });
  ASSERT_TRUE(gate.WaitFor(ReportGate::State::holding));
  store.Write(L"s", L"k", Value(std::wstring(L"2")));
  first.join();
  EXPECT_EQ(gate.Current(), ReportGate::State::passed);
  EXPECT_EQ(waiter.Lines(), (Lines{"1", "2"}));
  EXPECT_EQ(store.Read(L"s", L"k"), Value(std::wstring(L"2")));
}

}  // namespace
}  // namespace qel::settings_accessor::ordered_reports_test
