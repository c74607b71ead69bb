/*
 * Drives the process watcher pass by pass on the test's own thread, with a fake clock and fake
 * measurements, and judges it by the dumps it asks for. A test sets fields of `facts`, starts a
 * WatcherRun, moves the clock with Advance and calls Pass; a finding then goes through the dump
 * methods of `module`, whose records are matched by exception code or writer name. Counts of
 * passes belong to a run, while records, facts and watched threads outlive it, so tables of cases
 * clear or reset what an earlier row left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "crashguard/crash_guard_types.h"
#include "crashguard/crash_handler.h"
#include "crashguard/process_watcher.h"
#include "crashguard/testing/fake_watcher_facts.h"
#include "crashguard/testing/read_minidump.h"
#include "crashguard/watcher_run.h"
#include "log/testing/log_capture.h"
#include "platform/processthreadsapi.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::crashguard {
namespace {

using detail::WatcherRun;
using testing::FakeWatcherFacts;
using testing::RecordingModule;

// Milliseconds between passes; times 10,000 this is 300,000,000 units of 100 ns, the scale of the
// processor and disk counters.
constexpr std::uint64_t kPass = 30'000;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

class WatcherChecks : public ::testing::Test {
 protected:
  // With the external writer reporting success, no dumper is started and a memory finding leaves
  // exactly one record. Tests of the fallback replace or reset this answer.
  WatcherChecks() { module.external_answer = dump_result::Written; }

  detail::ProcessWatcherController& Controller() { return module.Handler().Watcher().Controller(); }
  // The run reads `facts` afresh in its passes, so a test may change them before or after Start.
  // Each call begins with all counts at zero.
  std::unique_ptr<WatcherRun> Start(std::uint32_t flags = ResourceWatch) {
    return std::make_unique<WatcherRun>(Controller(), facts, tuning, flags);
  }
  // Passes 30 s apart; returns the number of the first pass after which a watcher dump with
  // `code` was recorded, or 0.
  int PassesUntil(WatcherRun& run, int passes, std::uint32_t code, double share = 0.0, double idle = 0.5,
                  bool in_kernel = false) {
    for (int pass = 1; pass <= passes; ++pass) {
      // Time moves before the pass, so even the first pass has a full interval since the run
      // began.
      facts.Advance(kPass, share, idle, in_kernel);
      run.Pass();
      // Looks at all records of the module, not just those of this call: a dump left by an earlier
      // run would give 1 at once. Clear the module before reusing a code.
      if (Count(code) > 0) return pass;
    }
    return 0;
  }
  // Counts dump attempts, not findings: a finding that falls back to the in-process writer can be
  // counted more than once. Kernel dumps carry code 0 and are left to CountWriter.
  int Count(std::uint32_t code) {
    int count = 0;
    for (const auto& call : module.Calls()) count += call.exception_code == code ? 1 : 0;
    return count;
  }
  int CountWriter(const std::string& writer) {
    int count = 0;
    for (const auto& call : module.Calls()) count += call.writer == writer ? 1 : 0;
    return count;
  }

  // Declared first, so it is built before the module and destroyed after the other members, and
  // messages from their whole life are captured.
  log::test::log_capture log;
  RecordingModule module;
  FakeWatcherFacts facts;
  detail::WatcherTuning tuning;
};

// Both conditions must hold: private bytes of at least 0x60000000 (1.5 GiB) and a working set
// below 0x8000000 (128 MiB). Ten such passes are let go and the eleventh is the finding, hence 11.
TEST_F(WatcherChecks, MemoryThresholdTable) {
  const struct {
    const char* name;
    std::uint64_t private_bytes;
    std::uint64_t working_set;
    bool page_heap;
    int finding_pass;  // 0: none within 30 passes
  } cases[] = {
      {"2 GiB private, 100 MiB working set", 2 * kGiB, 100 * kMiB, false, 11},
      {"private exactly at the limit", 0x6000'0000, 0x800'0000 - 1, false, 11},
      {"private just under the limit", 0x6000'0000 - 1, 100 * kMiB, false, 0},
      {"working set at its limit", 2 * kGiB, 0x800'0000, false, 0},
      {"page heap on", 2 * kGiB, 100 * kMiB, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module.Clear();
    facts.memory = {c.private_bytes, c.working_set};
    facts.page_heap = c.page_heap;
    auto run = Start();
    EXPECT_EQ(PassesUntil(*run, 30, detail::kExcessiveMemoryCode), c.finding_pass);
  }
}

TEST_F(WatcherChecks, MemoryPassUnderTheLimitRestartsTheCount) {
  auto run = Start();
  facts.memory = {2 * kGiB, 100 * kMiB};
  EXPECT_EQ(PassesUntil(*run, 10, detail::kExcessiveMemoryCode), 0);
  // 200 MiB is above the 128 MiB working set limit, so this one pass breaks the streak although
  // private bytes stay high.
  facts.memory = {2 * kGiB, 200 * kMiB};
  EXPECT_EQ(PassesUntil(*run, 1, detail::kExcessiveMemoryCode), 0);
  facts.memory = {2 * kGiB, 100 * kMiB};
  // Had the ten earlier passes still counted, the first pass here would be the eleventh and the
  // result 1.
  EXPECT_EQ(PassesUntil(*run, 20, detail::kExcessiveMemoryCode), 11);
}

TEST_F(WatcherChecks, FindingWritesAFullMemoryWatcherDump) {
  auto run = Start();
  facts.memory = {2 * kGiB, 100 * kMiB};
  ASSERT_EQ(PassesUntil(*run, 11, detail::kExcessiveMemoryCode), 11);
  const auto calls = module.Calls();
  ASSERT_EQ(calls.size(), 1u) << "the external dumper succeeded: no in-process dump, no kernel dump";
  EXPECT_EQ(calls[0].writer, "external");
  EXPECT_EQ(calls[0].comment, L"Cause: Process watcher, excessive memory usage");
  EXPECT_EQ(calls[0].fraction, 1) << "full memory while the dump is written";
  EXPECT_TRUE(calls[0].unthrottled);
  EXPECT_EQ(calls[0].process_id, 0u) << "this process";
  EXPECT_EQ(module.Handler().FullDumpFraction(), detail::kDefaultFullDumpFraction) << "put back afterwards";
  // Findings is a set of bits; equality shows that no other check fired on the way.
  EXPECT_EQ(run->Findings(), static_cast<std::uint32_t>(detail::MemoryFinding));
}

// Without a dumper the finding reaches the in-process writer, which leaves a dump of the whole
// process memory with the finding's own exception.
TEST_F(WatcherChecks, FindingLeavesAFullMemoryDumpOfTheWatcherException) {
  static const char marker[] = "watcher-finding-marker-3E91C0A7";
  testing::TouchMarker(marker);
  const std::string folder = qel::test::sandbox_path("watcher-dumps");
  std::filesystem::create_directories(folder);
  module.Handler().SetDumpFolder(root::to_wide(folder));
  // With no canned answer the real external writer runs, fails for want of a dumper, and the
  // watcher turns to the in-process writer.
  module.external_answer.reset();
  module.Handler().ExchangeFullDumpFraction(0);  // full memory only by the watcher's own choice
  auto run = Start();
  facts.memory = {2 * kGiB, 100 * kMiB};
  ASSERT_EQ(PassesUntil(*run, 11, detail::kExcessiveMemoryCode), 11);

  const auto calls = module.Calls();
  // Two attempts but a single file below: the failed external attempt leaves nothing in the
  // folder.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].writer, "external") << "no dumper is configured";
  EXPECT_EQ(calls[1].writer, "in-process");
  std::vector<std::filesystem::path> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) dumps.push_back(entry.path());
  ASSERT_EQ(dumps.size(), 1u);
  const testing::DumpFields fields = testing::ReadDump(dumps[0].string());
  EXPECT_EQ(fields.at("exception_code"), "0xe06d7771");
  // The pass runs on the test thread, so that is the thread the exception is reported for.
  EXPECT_EQ(fields.at("exception_thread"), std::to_string(platform::GetCurrentThreadId()));
  // The reader prints line breaks escaped, so the expected text holds backslash characters and not
  // a real CR LF. The watcher's own comment comes last, behind the text that the writers add.
  EXPECT_EQ(fields.at("comment"),
            "Dumped by CrashHandler\\r\\nCause: Manual dump - Cause: Process watcher, excessive memory usage");
  EXPECT_EQ(fields.count("memory_ranges"), 0u) << "full memory, not the stacks alone";
  EXPECT_GT(std::stoull(fields.at("memory64_bytes")), 1u << 20);
  // Searches the raw bytes of the file: the marker is in no field of the dump and can only come
  // from copied process memory.
  EXPECT_NE(qel::test::read_file(dumps[0].string()).find(marker), std::string::npos);
  EXPECT_FALSE(log.contains("error", "Process dump unsuccessful, error code"));
  EXPECT_EQ(module.Handler().FullDumpFraction(), 0) << "put back afterwards";
}

TEST_F(WatcherChecks, FailedDumpsFallBackAndAreLogged) {
  // Both writers fail, so the watcher runs out of choices and has to log the error.
  module.external_answer = dump_result::DumperNotStarted;
  module.in_process_answer = dump_result::NotAvailable;
  auto run = Start();
  facts.memory = {2 * kGiB, 100 * kMiB};
  ASSERT_EQ(PassesUntil(*run, 11, detail::kExcessiveMemoryCode), 11);
  const auto calls = module.Calls();
  // Exactly two: a memory finding does not go on to a kernel dump even when both writers fail.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].writer, "in-process");
  EXPECT_EQ(calls[1].comment, calls[0].comment);
  EXPECT_EQ(calls[1].fraction, 1);
  EXPECT_EQ(calls[1].exception_code, detail::kExcessiveMemoryCode);
  EXPECT_TRUE(log.contains("error", "Process dump unsuccessful, error code 9"));
  EXPECT_EQ(run->Findings(), static_cast<std::uint32_t>(detail::MemoryFinding)) << "the finding counts all the same";
}

// The time limit decides here. If the streak begins at pass 1, pass 361 is 360 * 30,000 =
// 10,800,000 ms later, exactly three hours and not yet more; pass 362 is the first beyond it. The
// share must be above 0.9, so a process at exactly 0.9 is left alone.
TEST_F(WatcherChecks, CpuTimeAndShareTable) {
  // 30 s passes: more than 100 passes and more than three hours (10,800,000 ms) of a streak
  // that began with the first pass over the limit: the 362nd pass.
  const struct {
    const char* name;
    double share;
    bool in_kernel;
    int finding_pass;
    bool kernel_dump;
  } cases[] = {
      {"a whole processor in user mode", 1.0, false, 362, false},
      {"0.95 processors in the kernel", 0.95, true, 362, true},
      {"exactly 0.9 processors", 0.9, false, 0, false},
      {"0.5 processors", 0.5, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module.Clear();
    facts.cpu = {};  // the process's totals decide the kernel dump
    auto run = Start();
    EXPECT_EQ(PassesUntil(*run, 400, detail::kHighCpuCode, c.share, 0.5, c.in_kernel), c.finding_pass);
    // Only the row whose time was spent in the kernel asks for a kernel dump as well.
    EXPECT_EQ(CountWriter("kernel"), c.kernel_dump ? 1 : 0);
  }
}

TEST_F(WatcherChecks, CpuStreakEndsWithOneQuietPass) {
  auto run = Start();
  // One pass short of the 362 that a finding takes.
  EXPECT_EQ(PassesUntil(*run, 361, detail::kHighCpuCode, 1.0), 0);
  EXPECT_EQ(PassesUntil(*run, 1, detail::kHighCpuCode, 0.1), 0);
  EXPECT_EQ(PassesUntil(*run, 361, detail::kHighCpuCode, 1.0), 0) << "a new streak starts from zero";
  // The result is relative to this call: its first pass is the 362nd of the new streak.
  EXPECT_EQ(PassesUntil(*run, 1, detail::kHighCpuCode, 1.0), 1);
}

TEST_F(WatcherChecks, ThreadsPerProcessorTable) {
  const struct {
    std::uint32_t processors;
    std::uint32_t threads;
    int finding_pass;
  } cases[] = {
      {8, 341, 11},  // the limit on 8 processors is (8 + 60) * 5 = 340
      {8, 340, 0},
      {2, 311, 11},  // (2 + 60) * 5 = 310
      {2, 310, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors, " + std::to_string(c.threads) + " threads");
    module.Clear();
    // The captured log is not cleared between rows, so the number of older messages is kept and
    // that many are cut off the front below.
    const std::size_t logged_before = log.messages("error", "crashguard").size();
    facts.processors = c.processors;
    facts.threads = c.threads;
    auto run = Start();
    EXPECT_EQ(PassesUntil(*run, 20, detail::kExcessiveThreadsCode), c.finding_pass);
    auto errors = log.messages("error", "crashguard");
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(logged_before));
    // Passes 1 to 10 log one error each; the eleventh writes the dump and adds none, and
    // PassesUntil stops there.
    EXPECT_EQ(errors.size(), c.finding_pass ? 10u : 0u) << "the ten passes before the finding only log";
    if (c.finding_pass) {
      EXPECT_EQ(errors.front(), "Thread count is " + std::to_string(c.threads) + ", expected maximum is " +
                                    std::to_string((c.processors + 60) * 5) + " !");
    }
    EXPECT_EQ(CountWriter("kernel"), 0);
  }
}

// The same 17,001 handles are a finding with the verifier loaded and harmless without it. 200
// threads stay below the thread limit of 340 on 8 processors, so no thread finding mixes in. A
// thread count of 0 means it is unknown, and then even 99,999 handles are not judged.
TEST_F(WatcherChecks, HandleTable) {
  const struct {
    const char* name;
    bool verifier;
    std::uint32_t threads;
    std::uint32_t handles;
    int finding_pass;
  } cases[] = {
      {"verifier, 200 threads: limit 17,000", true, 200, 17'001, 11},
      {"verifier, 200 threads, at the limit", true, 200, 17'000, 0},
      {"no verifier, 200 threads: limit 40,000", false, 200, 40'001, 11},
      {"no verifier, 200 threads, under", false, 200, 17'001, 0},
      {"threads not countable: no handle check", false, 0, 99'999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module.Clear();
    facts.verifier = c.verifier;
    facts.threads = c.threads;
    facts.handles = c.handles;
    auto run = Start();
    EXPECT_EQ(PassesUntil(*run, 20, detail::kExcessiveHandlesCode), c.finding_pass);
    EXPECT_EQ(CountWriter("kernel"), c.finding_pass ? 1 : 0) << "a handle finding asks for a kernel dump";
  }
  EXPECT_TRUE(log.contains("error", "Handle count is 17001, expected maximum is 17000 !"));
}

// Starts each test with one watched thread that is readable and whose creation time (1,000) and
// cycles (77) stand still, so a deadlock finding follows unless the test changes something.
class WatcherDeadlock : public WatcherChecks {
 protected:
  static constexpr std::uint32_t kThread = 5001;
  static constexpr std::uint32_t kDependency = 5002;
  void SetUp() override {
    ASSERT_EQ(Controller().WatchThread(true, kThread), 1u);
    facts.watched[kThread] = {detail::ThreadRead::Read, {1'000, 77}};
  }
  void TearDown() override {
    // Registrations are counted and each release returns how many are left, so the loop also
    // undoes nested ones.
    while (Controller().WatchThread(false, kThread) > 0) {
    }
  }
};

// The first pass only takes the starting values and six unchanged passes must follow: 1 + 6 = 7.
// Cycles that move in pass 4 make that pass the new start, so the finding comes at 4 + 6 = 10. A
// finding_pass of -1 marks the row that runs on a busy machine and expects no finding.
TEST_F(WatcherDeadlock, UnchangedPassesTable) {
  struct Case {
    const char* name;
    std::function<void(FakeWatcherFacts&, int pass)> before_pass;  // pass counts from 1
    int finding_pass;
  };
  const Case cases[] = {
      {"cycles stand still: the sixth unchanged pass after the first", [](FakeWatcherFacts&, int) {}, 7},
      {"cycles move in pass 4",
       [](FakeWatcherFacts& f, int pass) {
         if (pass == 4) f.watched[kThread].times.cycles++;
       },
       10},
      {"the id is reused by a new thread",
       [](FakeWatcherFacts& f, int pass) {
         if (pass == 2) f.watched[kThread].times.creation++;
       },
       0},
      {"times unreadable", [](FakeWatcherFacts& f, int) { f.watched[kThread].read = detail::ThreadRead::Unreadable; },
       0},
      {"machine busy", [](FakeWatcherFacts&, int) {}, -1},
      {"idle priority class", [](FakeWatcherFacts& f, int) { f.priority_class = platform::IDLE_PRIORITY_CLASS; }, 0},
      {"below-normal priority class",
       [](FakeWatcherFacts& f, int) { f.priority_class = platform::BELOW_NORMAL_PRIORITY_CLASS; }, 0},
      {"power query fails", [](FakeWatcherFacts& f, int) { f.power_known = false; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module.Clear();
    // The hooks of earlier rows changed these facts, so every row starts from the same values.
    facts.watched[kThread] = {detail::ThreadRead::Read, {1'000, 77}};
    facts.priority_class = platform::NORMAL_PRIORITY_CLASS;
    facts.power_known = true;
    Controller().WatchThread(false, kThread);
    Controller().WatchThread(true, kThread);  // a fresh entry
    auto run = Start();
    // An idle share of 0.05 is below the tenth at which the machine counts as busy, and a busy
    // machine excuses a thread that stands still.
    const double idle = c.finding_pass == -1 ? 0.05 : 0.5;
    int found = 0;
    // Twelve passes reach beyond the latest expected finding, at pass 10. The hook runs before the
    // clock moves, so its change is seen in the pass of the same number.
    for (int pass = 1; pass <= 12 && found == 0; ++pass) {
      c.before_pass(facts, pass);
      facts.Advance(kPass, 0, idle);
      run->Pass();
      if (Count(detail::kDeadlockCode) > 0) found = pass;
    }
    // Turns the -1 of the busy row into 0, the value for no finding.
    EXPECT_EQ(found, std::max(c.finding_pass, 0));
    if (found) {
      EXPECT_EQ(CountWriter("kernel"), 1);
    }
  }
}

TEST_F(WatcherDeadlock, ProgressOfADependencyCountsAsProgress) {
  ASSERT_EQ(Controller().WatchDependency(true, kDependency, kThread), 1u);
  facts.watched[kDependency] = {detail::ThreadRead::Read, {2'000, 10}};
  auto run = Start();
  for (int pass = 1; pass <= 12; ++pass) {
    // One cycle per pass is enough. The watched thread itself never moves, and without the
    // dependency it would be a finding at pass 7.
    facts.watched[kDependency].times.cycles += 1;
    facts.Advance(kPass);
    run->Pass();
  }
  EXPECT_EQ(Count(detail::kDeadlockCode), 0);
  EXPECT_EQ(Controller().CopyRegistry().at(kThread).dependencies.at(kDependency).creation, 2'000u)
      << "the dependency's creation time is kept on first sight";
  facts.watched.erase(kDependency);  // it ended
  facts.Advance(kPass);
  run->Pass();
  EXPECT_TRUE(Controller().CopyRegistry().at(kThread).dependencies.empty()) << "a dependency that is gone leaves";
}

TEST_F(WatcherDeadlock, ThreadThatCannotBeOpenedLeavesTheRegistry) {
  // The fake answers NotOpened for a thread it does not know, and a single pass is enough to drop
  // the entry.
  facts.watched.erase(kThread);
  auto run = Start();
  facts.Advance(kPass);
  run->Pass();
  EXPECT_EQ(Controller().CopyRegistry().count(kThread), 0u);
}

TEST_F(WatcherDeadlock, NoFindingWithinAMinuteOfAWake) {
  auto run = Start();
  // Seven passes make the thread a suspect; the machine woke up 30 s before the seventh.
  for (int pass = 1; pass <= 7; ++pass) {
    facts.Advance(kPass);
    if (pass == 7) {
      // The sleep time must be nonzero for the wake to matter, and it lies ten seconds before the
      // wake.
      facts.last_sleep = facts.tick_ms - 40'000;
      facts.last_wake = facts.tick_ms - 30'000;
    }
    run->Pass();
  }
  EXPECT_EQ(Count(detail::kDeadlockCode), 0) << "woke 30 s ago";
  facts.Advance(kPass);  // now 60 s after the wake: not more than 60 s
  run->Pass();
  EXPECT_EQ(Count(detail::kDeadlockCode), 0) << "exactly 60 s after the wake";
  // One millisecond makes it 60,001 ms, past the strict limit. The thread stayed a suspect during
  // the grace, so no new series of unchanged passes is needed.
  facts.Advance(1);
  run->Pass();
  EXPECT_EQ(Count(detail::kDeadlockCode), 1) << "more than 60 s after the wake";
}

// The minute of grace after a wake belongs to machines that slept: one that never slept (last
// sleep time 0) is judged at once, whatever its wake time says. Each row is a fresh run whose
// seventh pass finds the suspect.
TEST_F(WatcherDeadlock, AMachineThatNeverSleptGetsNoGraceWhateverItsWakeTime) {
  struct Case {
    const char* name;
    bool slept;
    std::uint64_t woke_ms_ago;
    bool finding;
  };
  const Case cases[] = {
      {"never slept, wake time 30 s ago", false, 30'000, true},
      {"never slept, wake time now", false, 0, true},
      {"never slept, wake time 2 min ago", false, 120'000, true},
      {"slept, woke 30 s ago", true, 30'000, false},
      {"slept, woke 2 min ago", true, 120'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module.Clear();
    // Releasing the only registration drops the history of the previous row; otherwise its
    // unchanged passes could carry over into this run.
    Controller().WatchThread(false, kThread);
    Controller().WatchThread(true, kThread);  // a fresh entry
    auto run = Start();
    for (int pass = 1; pass <= 7; ++pass) {
      facts.Advance(kPass);
      if (pass == 7) {
        // The clock starts at 1,000,000 ms and has moved 210,000 ms by now, so even 120,000 ms
        // ago, and the sleep ten seconds earlier, stay above zero and cannot wrap.
        facts.last_wake = facts.tick_ms - c.woke_ms_ago;
        facts.last_sleep = c.slept ? facts.last_wake - 10'000 : 0;
      }
      run->Pass();
    }
    EXPECT_EQ(Count(detail::kDeadlockCode), c.finding ? 1 : 0);
    EXPECT_EQ(CountWriter("kernel"), c.finding ? 1 : 0) << "a deadlock finding asks for a kernel dump";
  }
}

// Breaks every resource limit at once and adds a thread that stands still, then lets the run go on
// long after each check has fired.
TEST_F(WatcherChecks, EachFindingOncePerRun) {
  facts.memory = {2 * kGiB, 100 * kMiB};
  facts.threads = 400;
  facts.handles = 60'000;
  ASSERT_EQ(Controller().WatchThread(true, 6001), 1u);
  facts.watched[6001] = {detail::ThreadRead::Read, {1, 1}};
  auto run = Start();
  // No finding has this code, so all 400 passes run, enough for the processor time finding at pass
  // 362.
  PassesUntil(*run, 400, 0xFFFFFFFF, 1.0);
  for (const std::uint32_t code : {detail::kExcessiveMemoryCode, detail::kHighCpuCode, detail::kExcessiveThreadsCode,
                                   detail::kExcessiveHandlesCode, detail::kDeadlockCode}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Count(code), 1);
  }
  // 31 is binary 11111: one bit for each of the five findings.
  EXPECT_EQ(run->Findings(), 31u);
  // Without this the old memory record would make PassesUntil return 1.
  module.Clear();
  auto next = Start();
  EXPECT_EQ(PassesUntil(*next, 11, detail::kExcessiveMemoryCode), 11) << "a new run counts from zero";
  Controller().WatchThread(false, 6001);
}

TEST_F(WatcherChecks, OnlyTheChecksOfTheFlagsRun) {
  facts.memory = {2 * kGiB, 100 * kMiB};
  auto run = Start(GuiHangWatch);
  EXPECT_EQ(PassesUntil(*run, 20, detail::kExcessiveMemoryCode), 0);
  // Nothing at all is recorded: the memory check is not among the flags, and the GUI check has no
  // active window by default.
  EXPECT_TRUE(module.Calls().empty());
}

TEST_F(WatcherChecks, BusyTestTable) {
  const struct {
    const char* name;
    double idle;
    bool disk_usable;
    std::uint64_t disk_busy_per_pass;  // 100-ns units of a 30-s query interval
    bool busy;
  } cases[] = {
      {"idle half the time", 0.5, false, 0, false},
      {"idle below a tenth", 0.05, false, 0, true},
      {"disk busy 90 %", 0.5, true, kPass * 10'000 * 9 / 10, true},
      {"disk busy 80 %", 0.5, true, kPass * 10'000 * 8 / 10, false},
      {"disk unavailable", 0.5, false, kPass * 10'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts.disk_usable = c.disk_usable;
    auto run = Start();
    // Load is the difference between two samples; with only the one taken at the start, the
    // machine is taken to be busy.
    EXPECT_TRUE(run->MachineBusy()) << "one sample only";
    for (int pass = 0; pass < 2; ++pass) {
      facts.Advance(kPass, 0, c.idle);
      // Query time grows by the full interval of 300,000,000 units and idle time by what is not
      // busy. At 90 % that leaves 30,000,000 idle units and counts as busy; at 80 % it leaves
      // 60,000,000 and does not. When the disk cannot be read, its counters are ignored, even
      // fully busy ones.
      facts.disk.query += kPass * 10'000;
      facts.disk.idle += kPass * 10'000 - c.disk_busy_per_pass;
      run->Pass();
    }
    EXPECT_EQ(run->MachineBusy(), c.busy);
  }
}

// A hang takes two passes: the first sends a probe to the hung window and sets the pending bit,
// the second finds the probe unanswered and asks for the dump.
TEST_F(WatcherChecks, GuiHangProbeAndDump) {
  facts.active_window = 0x10;
  facts.hung_window = 0x10;
  auto run = Start(GuiHangWatch);
  facts.Advance(kPass);
  run->Pass();
  EXPECT_EQ(facts.probes_sent, 1);
  EXPECT_EQ(run->Findings(), static_cast<std::uint32_t>(detail::GuiProbePending));
  facts.Advance(kPass);
  run->Pass();
  const auto calls = module.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].comment, L"Cause: Process watcher, suspected GUI thread hang");
  EXPECT_EQ(calls[0].exception_code, 0u) << "no exception pointers";
  EXPECT_EQ(calls[0].fraction, detail::kDefaultFullDumpFraction) << "not full memory";
  EXPECT_TRUE(log.contains("error", "Detected a hang in GUI thread"));
  // The clock stands still here, but the window is still hung and the probe unanswered; only the
  // once-per-run rule keeps further dumps away.
  for (int pass = 0; pass < 5; ++pass) run->Pass();
  EXPECT_EQ(module.Calls().size(), 1u) << "once per run";
}

// The window looks hung in every row. When the probe is answered, the next pass sends a fresh one,
// which makes two probes in two passes; in the other rows no probe goes out.
TEST_F(WatcherChecks, GuiProbeAnsweredOrNoWindowGivesNoDump) {
  const struct {
    const char* name;
    std::optional<detail::WindowId> active;
    bool answered;
    std::uint32_t priority_class;
    int probes;
  } cases[] = {
      {"answered before the next pass", 0x10, true, platform::NORMAL_PRIORITY_CLASS, 2},
      {"no active window (a console program)", 0, false, platform::NORMAL_PRIORITY_CLASS, 0},
      {"main thread cannot be opened", std::nullopt, false, platform::NORMAL_PRIORITY_CLASS, 0},
      {"below-normal priority class", 0x10, false, platform::BELOW_NORMAL_PRIORITY_CLASS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts.active_window = c.active;
    facts.hung_window = 0x10;
    facts.probe_answered = c.answered;
    facts.priority_class = c.priority_class;
    // The fake only counts upwards, so each row begins its own count.
    facts.probes_sent = 0;
    auto run = Start(GuiHangWatch);
    for (int pass = 0; pass < 2; ++pass) {
      facts.Advance(kPass);
      run->Pass();
    }
    EXPECT_EQ(facts.probes_sent, c.probes);
    EXPECT_TRUE(module.Calls().empty());
  }
}

}  // namespace
}  // namespace qel::crashguard
