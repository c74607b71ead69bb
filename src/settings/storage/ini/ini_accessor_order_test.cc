// The order in which one ini accessor's change records reach its callback: the order they were
// worked out, whichever threads worked them out. Each case holds the report of an older value
// at the callback's door while the file is replaced again, so that a newer report is worked out
// meanwhile; the subscriber's last report must be the file's value. Across processes: bursts of
// another program's saves leave no watching process's read cache on an older value.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/held_deliveries.h"
#include "settings/storage/testing/report_gate.h"
#include "settings/storage/testing/writer_process.h"
#include "settings/storage/values/value_conversions.h"

// Its own namespace: the unity build compiles it beside the other tests of the folder.
namespace qel::settings_accessor::order_test {
namespace {

using settings::testing::ChangeWaiter;
using settings::testing::HeldDeliveries;
using settings::testing::ReportGate;
using settings::testing::WriterProcess;
using settings_lite::Value;
using Lines = std::vector<std::string>;

// Another program's save: the whole file under another name, renamed over it.
void Replace(const std::string& path, const std::string& content) {
  test::write_file(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
}

// "s/k=v" for each record of the key k (the key the cases change), in the order they came.
void RecordKey(IniAccessor& accessor, ChangeWaiter& waiter) {
  accessor.SetChangeCallback([&waiter](ChangeType, std::wstring_view section, std::wstring_view key,
                                       const Value& value) {
    if (key == L"k")
      waiter.Add(root::to_narrow(std::wstring(section)) + "/k=" + root::to_narrow(settings_lite::to_wstring(value)));
  });
}

// Two refreshes of the watcher: the first one's report of "1" is held while another program's
// second save is read on another thread.
TEST(IniAccessorOrderConcurrency, TwoRefreshesOfTheWatcherReportInTheOrderTheyReadTheFile) {
  std::filesystem::create_directories(test::sandbox_path("watched"));
  const std::string path = test::sandbox_path("watched/settings.ini");
  test::write_file(path, "[s]\r\nk=0\r\n");
  IniAccessor accessor(root::to_wide(path), AccessorBase::kRead | AccessorBase::kWrite);
  ChangeWaiter waiter;
  RecordKey(accessor, waiter);
  ASSERT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"0")));  // loaded, and watched from now on
  ReportGate gate;
  gate.Arm(L"s", L"k", L"1", L"2");
  Replace(path, "[s]\r\nk=1\r\n");
  ASSERT_TRUE(gate.WaitFor(ReportGate::State::holding)) << "the first save was not reported";
  Replace(path, "[s]\r\nk=2\r\n");
  ASSERT_TRUE(gate.WaitFor(ReportGate::State::passed)) << "the second save was not read";
  EXPECT_EQ(waiter.WaitFor(2), (Lines{"s/k=1", "s/k=2"}));
  EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"2")));
}

// A report under way when a gate goes: its hook ran before the callback and runs again after it,
// once the gate is gone (the gate on the heap, so that a call into it afterwards is caught).
TEST(IniAccessorOrderConcurrency, AReportUnderWayWhenTheGateGoesEndsSafely) {
  const std::string path = test::sandbox_path("gone.ini");
  test::write_file(path, "[s]\r\nk=0\r\n");
  IniAccessor accessor(root::to_wide(path), AccessorBase::kRead | AccessorBase::kWrite);
  std::promise<void> entered, leave;
  accessor.SetChangeCallback([&entered, left = leave.get_future().share()](ChangeType, std::wstring_view,
                                                                           std::wstring_view key, const Value&) {
    if (key != L"k") return;
    entered.set_value();
    left.wait();
  });
  auto gate = std::make_unique<ReportGate>();
  std::thread writer([&] { accessor.Write(L"s", L"k", Value(std::wstring(L"1"))); });
  entered.get_future().wait();
  gate.reset();
  leave.set_value();
  writer.join();
  EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"1")));
}

// A write of this process beside the watcher: the write's records (what its refresh found of
// another program's save, or its own change) are held while another program saves again and the
// watcher reads that. The watcher's calls run when the test says.
TEST(IniAccessorOrderConcurrency, AWritesRecordsAndTheWatchersReportInTheOrderTheyWereWorkedOut) {
  const struct {
    const char* name;
    const char* before_write;  // another program's save before the write, or none
    const wchar_t* written_key;
    const wchar_t* held;  // the value of k whose report is held
  } cases[] = {
      {"what the write's refresh found", "[s]\r\nk=1\r\n", L"other", L"1"},
      {"the write's own change", nullptr, L"k", L"1"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = test::sandbox_path("write" + std::to_string(++round));
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/settings.ini";
    test::write_file(path, "[s]\r\nk=0\r\n");
    HeldDeliveries held;
    IniAccessor accessor(root::to_wide(path), AccessorBase::kRead | AccessorBase::kWrite);
    ChangeWaiter waiter;
    RecordKey(accessor, waiter);
    ASSERT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"0")));
    if (c.before_write) Replace(path, c.before_write);
    ReportGate gate;
    gate.Arm(L"s", L"k", c.held, L"2");
    std::thread writer([&] { accessor.Write(L"s", c.written_key, Value(std::wstring(L"1"))); });
    ASSERT_TRUE(gate.WaitFor(ReportGate::State::holding)) << "the write reported nothing";
    Replace(path, "[s]\r\nk=2\r\nother=1\r\n");
    held.RunUntil([&] { return gate.Current() != ReportGate::State::holding; });
    writer.join();
    EXPECT_EQ(gate.Current(), ReportGate::State::passed);
    EXPECT_EQ(waiter.WaitFor(2), (Lines{"s/k=1", "s/k=2"}));
    EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"2")));
  }
}

// Whether the process answers `command` with `expected` before the deadline (asked again and
// again until then).
bool AnswersBy(WriterProcess& process, const std::string& command, const std::string& expected,
               std::chrono::steady_clock::time_point deadline, std::string& last) {
  do {
    last = process.Ask(command);
    if (last == expected) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Another program replaces the watched file 20 times within milliseconds, each time with the
// next value of one key; three processes watch it (a settings module with a read cache each).
// Three seconds after a burst every process's cached read answers the file's last value. In
// every other burst each process holds the report of the burst's first value until a newer one
// was delivered or waits behind it: delivered in the order they came, the older report would be
// the last, and the cache would keep it for good.
TEST(IniAccessorOrderConcurrency, BurstsOfAnotherProgramsSavesLeaveNoWatchingProcessStale) {
  constexpr int kBursts = 40;
  constexpr int kSaves = 20;
  constexpr auto kFresh = std::chrono::seconds(3);
  const std::string ini = test::sandbox_path("ini");
  const std::string def = test::sandbox_path("def");
  std::filesystem::create_directories(ini);
  std::filesystem::create_directories(def);
  const std::string path = ini + "/settings.ini";
  const auto save = [&](int value) { Replace(path, "[Common]\r\nK=" + std::to_string(value) + "\r\n"); };
  save(0);
  std::vector<std::unique_ptr<WriterProcess>> watchers;
  for (int n = 0; n < 3; ++n) {
    watchers.push_back(std::make_unique<WriterProcess>(ini, def));
    ASSERT_TRUE(watchers.back()->Started());
    // Read once: cached, the file loaded and watched from now on.
    ASSERT_EQ(watchers.back()->Ask("get wzcfg://settings/Common/K"), "0 0");
  }
  int stale = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    const int first = burst * kSaves + 1;
    const int last = first + kSaves - 1;
    const bool gated = burst % 2 == 0;
    if (gated) {
      for (auto& watcher : watchers)
        ASSERT_EQ(watcher->Ask("gate Common K " + std::to_string(first) + " " + std::to_string(last)), "armed");
    }
    save(first);
    if (gated) {
      const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::string state;
      for (auto& watcher : watchers)
        ASSERT_TRUE(AnswersBy(*watcher, "gated", "holding", held_by, state))
            << "the first save's report was not held: " << state;
    }
    for (int value = first + 1; value <= last; ++value) save(value);
    const auto deadline = std::chrono::steady_clock::now() + kFresh;
    for (std::size_t n = 0; n < watchers.size(); ++n) {
      std::string answer;
      // The held report has reached the cache before the cache is asked.
      if (gated) {
        EXPECT_TRUE(AnswersBy(*watchers[n], "gated", "passed", deadline, answer)) << "process " << n << ": " << answer;
      }
      if (!AnswersBy(*watchers[n], "get wzcfg://settings/Common/K", "0 " + std::to_string(last), deadline, answer)) {
        ++stale;
        ADD_FAILURE() << "process " << n << " still answers " << answer << " where the file holds " << last;
      }
    }
  }
  RecordProperty("stale_reads", stale);
}

}  // namespace
}  // namespace qel::settings_accessor::order_test
