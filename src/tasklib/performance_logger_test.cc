/*
 * Tests the storage that holds the performance logger and the run reports that reach it.
 * recording_logger keeps each reported run, and installed_logger puts one into the process's
 * storage for a scope. The report tests execute tasks on a processor and compare what was recorded
 * with clock readings taken around the run. The count of loggers is shared by the whole process,
 * so a test that sets a logger must clear it again or later tests would start with a logger set.
 */
#include "tasklib/performance_logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/profileapi.h"
#include "platform/sysinfoapi.h"
#include "tasklib/processors/task_queue.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/recording_processor.h"

namespace qel::tasklib {
namespace performance_logger_test {

struct reported_run {
  runnable_kind kind;
  std::string name;
  double wall;
  double cpu;
  // Records only whether thread figures came with the report; the pointer belongs to the caller
  // and is not kept.
  bool with_deltas;
  platform::ULONGLONG start = 0;  // FILETIME ticks
  double start_seconds = 0;
};

class recording_logger : public mi::Exportable<performance_logger_ifc> {
 public:
  void task_finished(const std::string&) override {}
  void report_run(runnable_kind kind, const std::string& name, const platform::FILETIME& start, double start_seconds,
                  double wall, double cpu, const run_time_deltas* deltas) override {
    // Guards the list, so a run may be reported on another thread than the one that reads it.
    std::lock_guard guard(lock_);
    runs_.push_back({kind, name, wall, cpu, deltas != nullptr, platform::filetime_to_u64(start), start_seconds});
  }
  void storage_closing() override { ++closings; }
  std::vector<reported_run> runs() {
    std::lock_guard guard(lock_);
    return runs_;
  }
  int closings = 0;

 private:
  std::mutex lock_;
  std::vector<reported_run> runs_;
};

class older_logger final : public recording_logger {
 public:
  // One below the version that the storage demands, so set_performance_logger must refuse it.
  std::uint32_t InterfaceVersion(mi::interface_tag<performance_logger_ifc>) const override { return 3; }
};

// Sets the process's logger for one test.
class installed_logger {
 public:
  // The member `logger` is initialised before this body runs, so a complete logger is handed over.
  installed_logger() { performance_logger::get_storage()->set_performance_logger(logger); }
  ~installed_logger() { performance_logger::get_storage()->set_performance_logger(nullptr); }
  // A copy's destructor would clear the process's logger while the first object still relies on
  // it.
  installed_logger(const installed_logger&) = delete;
  installed_logger& operator=(const installed_logger&) = delete;
  const std::shared_ptr<recording_logger> logger = std::make_shared<recording_logger>();
};

TEST(PerformanceLoggerStorage, KeepsOneLoggerOfVersionFour) {
  performance_logger::performance_logger_storage_module_impl storage;
  EXPECT_EQ(storage.get_performance_logger(), nullptr) << "nothing in this program sets one";
  // The refusal must come before anything is stored: the storage is as empty afterwards as it was
  // before.
  EXPECT_THROW(storage.set_performance_logger(std::make_shared<older_logger>()), WrongIfcVersion);
  EXPECT_EQ(storage.get_performance_logger(), nullptr);
  const auto logger = std::make_shared<recording_logger>();
  storage.set_performance_logger(logger);
  EXPECT_EQ(storage.get_performance_logger(), logger);
  storage.set_performance_logger(nullptr);
  EXPECT_EQ(storage.get_performance_logger(), nullptr);
}

TEST(PerformanceLoggerStorage, ClosingIsToldToTheStoredLogger) {
  const auto logger = std::make_shared<recording_logger>();
  {
    // The storage lives only in this inner scope, so its destructor has run before the checks
    // below.
    performance_logger::performance_logger_storage_module_impl storage;
    storage.set_performance_logger(logger);
  }
  EXPECT_EQ(logger->closings, 1);
  // The test's own pointer is the only one left, so the closing storage kept no reference.
  EXPECT_EQ(logger.use_count(), 1) << "released";
}

TEST(PerformanceLoggerStorage, ProcessStorageIsEmpty) {
  EXPECT_EQ(performance_logger::get_logger(), nullptr);
  EXPECT_EQ(performance_logger::get_storage(), performance_logger::get_storage());
}

// The counter in seconds, as the report gives it.
double counter_seconds() {
  // Ticks divided by ticks per second: 25'000'000 ticks at a frequency of 10'000'000 are 2.5
  // seconds.
  platform::LARGE_INTEGER counter{}, frequency{};
  platform::QueryPerformanceCounter(&counter);
  platform::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

platform::ULONGLONG system_ticks() {
  platform::FILETIME now{};
  platform::GetSystemTimeAsFileTime(&now);
  return platform::filetime_to_u64(now);
}

TEST(PerformanceReport, MeasuredRunsGoToTheLoggerButNotQueueRunners) {
  const installed_logger installed;
  const auto processor = std::make_shared<testing::recording_processor>();
  const auto measured = testing::make_task<void>("measured", [] {});
  // Both clocks are read before and after the run, so the reported start must lie between the
  // readings and the wall time cannot exceed the difference of the counter readings.
  const platform::ULONGLONG ticks_before = system_ticks();
  const double seconds_before = counter_seconds();
  processor->Execute(measured, true);
  const double seconds_after = counter_seconds();
  const platform::ULONGLONG ticks_after = system_ticks();
  // A task with the queue runner's name is left out of the reports, so this run must add nothing
  // to the list.
  const auto runner = testing::make_task<void>(task_queue_runner_name, [] {});
  processor->Execute(runner, true);
  const auto cancelled = testing::make_task<void>("cancelled before its run", [] {});
  // This task is not given to the processor: cancelling it is enough to produce the second report.
  cancelled->cancel();
  const auto runs = installed.logger->runs();
  ASSERT_EQ(runs.size(), 2u) << "a cancelled task is measured too; the queue runner is not";
  EXPECT_EQ(runs[0].kind, runnable_kind::task);
  EXPECT_EQ(runs[0].name, "measured");
  EXPECT_GE(runs[0].wall, 0.0);
  EXPECT_LE(runs[0].wall, seconds_after - seconds_before);
  EXPECT_GE(runs[0].start, ticks_before) << "the wall clock at the start of the run";
  EXPECT_LE(runs[0].start, ticks_after);
  EXPECT_GE(runs[0].start_seconds, seconds_before) << "the counter at the start of the run";
  EXPECT_LE(runs[0].start_seconds, seconds_after);
  EXPECT_TRUE(runs[0].with_deltas);
  EXPECT_EQ(runs[1].name, "cancelled before its run");
}

// The cycle stamp of a run is taken only while a logger is set: a run that was under way when
// the logger came is not reported, the next one is, with its figures.
TEST(PerformanceReport, ARunUnderWayWhenTheLoggerComesIsNotReported) {
  // The count must start at zero, or the first task would be measured from its beginning and the
  // test would prove nothing.
  ASSERT_FALSE(performance_logger::is_any_logger_set());
  const auto processor = std::make_shared<testing::recording_processor>();
  std::unique_ptr<installed_logger> installed;
  // The logger is installed from inside the task, after the run has begun without its cycle stamp.
  // With no start value there is no difference to report, so this run is left out.
  const auto first = testing::make_task<void>("under way", [&] { installed = std::make_unique<installed_logger>(); });
  processor->Execute(first, true);
  EXPECT_TRUE(performance_logger::is_any_logger_set());
  const auto second = testing::make_task<void>("after", [] {});
  processor->Execute(second, true);
  const auto runs = installed->logger->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, "after");
  EXPECT_TRUE(runs[0].with_deltas);
  EXPECT_GE(runs[0].cpu, 0.0);
  // Clears the process's logger, which brings the count back to zero for the tests that follow.
  installed.reset();
  EXPECT_FALSE(performance_logger::is_any_logger_set());
}

TEST(PerformanceLoggerStorage, CountsTheStoragesThatHoldALogger) {
  ASSERT_FALSE(performance_logger::is_any_logger_set());
  const auto logger = std::make_shared<recording_logger>();
  {
    performance_logger::performance_logger_storage_module_impl storage;
    // The count goes 0 to 1 here, stays at 1 when the same logger is set again, drops to 0 with
    // the first null and stays there with the second.
    storage.set_performance_logger(logger);
    storage.set_performance_logger(logger);  // replaced by itself: still one
    EXPECT_TRUE(performance_logger::is_any_logger_set());
    storage.set_performance_logger(nullptr);
    EXPECT_FALSE(performance_logger::is_any_logger_set());
    storage.set_performance_logger(nullptr);
    EXPECT_FALSE(performance_logger::is_any_logger_set()) << "never below none";
    // Left set on purpose: the destructor at the end of this scope has to take the count from 1
    // back to 0.
    storage.set_performance_logger(logger);
  }
  EXPECT_FALSE(performance_logger::is_any_logger_set()) << "the closing storage held one";
}

}  // namespace performance_logger_test
}  // namespace qel::tasklib
