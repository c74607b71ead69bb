/*
 * Tests the process watcher from its plain helper functions up to a worker thread that must end
 * with its process. The connected-dump tests step a WatcherRun by hand over faked facts and read
 * the dump calls that the recording module kept, so no thread or real clock is involved. The
 * concurrency tests let the controller run its own worker, and facts, tuning and registry values
 * have to be in place before Begin. The exit tests start whole child processes, because what
 * happens at process exit can only be judged from outside.
 */
#include "crashguard/process_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "crashguard/testing/crash_children.h"
#include "crashguard/testing/fake_watcher_facts.h"
#include "crashguard/watcher_run.h"
#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "log/testing/log_capture.h"
#include "platform/exception_bridge.h"
#include "platform/processthreadsapi.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winreg.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"
#include "storage/process_storage.h"

namespace qel::crashguard {
namespace {

namespace p = qel::platform;
using testing::FakeWatcherFacts;
using testing::RecordingModule;

// File times count units of 100 ns: 3600 s times 10,000,000 gives one hour.
constexpr std::uint64_t kHour100ns = 36'000'000'000;
// Ends in a separator, so an executable's name can be appended directly to form its key.
const wchar_t* const kImageOptions = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";

detail::ProcessWatcherController& ControllerOf(CrashGuardModule& module) {
  return module.Handler().Watcher().Controller();
}

std::size_t EntriesOf(const char* folder) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  return entries;
}

// The thread ids the kernel lists, read here without the layer.
std::vector<std::uint32_t> TaskIds() {
  std::vector<std::uint32_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.push_back(static_cast<std::uint32_t>(std::stoul(entry.path().filename().string())));
  // A directory listing has no promised order; sorting puts the greatest id at the back, which the
  // facts test picks.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reads a line such as "VmRSS:    1234 kB": stoull skips the blanks before the number and stops at
// the unit. The colon belongs to the match, so a key cannot match a longer name that begins with
// it. A key that is not listed gives 0.
std::uint64_t StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  return 0;
}

TEST(ProcessWatcherRegistry, RegistrationCounts) {
  CrashGuardModule module;
  ProcessWatcher& watcher = module.Handler().Watcher();
  EXPECT_EQ(watcher.WatchDependency(true, 77, 0), 0u) << "the calling thread is not registered";
  // Thread id 0 means the calling thread: the entry turns up under GetCurrentThreadId below. Each
  // call returns the count after it, so two registrations need two removals.
  EXPECT_EQ(watcher.WatchThread(true, 0), 1u);
  EXPECT_EQ(watcher.WatchThread(true, 0), 2u);
  EXPECT_EQ(watcher.WatchThread(false, 0), 1u);
  EXPECT_EQ(watcher.WatchDependency(true, 77, 0), 1u);
  EXPECT_EQ(watcher.WatchDependency(true, 77, 0), 2u);
  EXPECT_EQ(watcher.WatchDependency(false, 77, 0), 1u);
  // Removing an unknown dependency answers 0 and leaves the count of 77 at 1, as the copied
  // registry shows.
  EXPECT_EQ(watcher.WatchDependency(false, 78, 0), 0u) << "no such dependency";
  EXPECT_EQ(watcher.WatchThread(true, 4242), 1u) << "another thread by id";
  const detail::ThreadRegistry registry = ControllerOf(module).CopyRegistry();
  // The two entries are this thread and 4242; dependencies sit inside their thread's entry and add
  // none of their own.
  ASSERT_EQ(registry.size(), 2u);
  const detail::ThreadWatch& own = registry.at(p::GetCurrentThreadId());
  EXPECT_EQ(own.count, 1u);
  // No pass has run, so nothing has looked the thread up yet and its creation time is still unset.
  EXPECT_EQ(own.creation, detail::kNotSeen);
  EXPECT_EQ(own.dependencies.at(77).count, 1u);
  // Dependency 77 still has a count of 1 here; the thread's last removal drops the entry
  // regardless.
  EXPECT_EQ(watcher.WatchThread(false, 0), 0u);
  EXPECT_EQ(ControllerOf(module).CopyRegistry().count(p::GetCurrentThreadId()), 0u)
      << "the entry goes with its dependencies";
  EXPECT_EQ(watcher.WatchThread(false, 0), 0u) << "nothing left to take";
  EXPECT_EQ(watcher.WatchDependency(true, 77, 0), 0u);
}

// The limit passed in is 48 hours, 48 * 36,000,000,000 = 1,728,000,000,000, and an age must exceed
// it: 48 hours exactly changes nothing. Past it only the bit 0x1000 is cleared, so 0x1002 becomes
// 0x2, and the size value is removed. Without that bit even 49 hours leaves both values alone.
TEST(ProcessWatcherStackTraces, ExpiryTable) {
  const std::uint64_t switched_on = 133'000'000'000'000'000;
  const struct {
    const char* name;
    std::uint64_t age_hours;
    std::uint32_t global_flag;
    std::uint32_t flag_after;
    bool size_kept;
  } cases[] = {
      {"49 hours: switched off", 49, 0x1000 | 0x2, 0x2, false},
      {"47 hours: left alone", 47, 0x1000 | 0x2, 0x1000 | 0x2, true},
      {"48 hours exactly: left alone", 48, 0x1000, 0x1000, true},
      {"49 hours without the database flag", 49, 0x2, 0x2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one key, so its three values are written anew for each, including the size
    // that an earlier case may have removed.
    p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, (std::wstring(kImageOptions) + L"prog").c_str());
    p::testing::set_dword(key, L"GlobalFlag", c.global_flag);
    p::testing::set_dword(key, L"StackTraceDatabaseSizeInMB", 64);
    p::testing::set_bytes(key, L"CrashGuardUms", p::REG_QWORD,
                          std::string(reinterpret_cast<const char*>(&switched_on), sizeof(switched_on)));
    detail::ExpireStackTraceDatabase(L"prog", switched_on + c.age_hours * kHour100ns, 1'728'000'000'000);
    p::DWORD type = 0;
    const std::string flag = p::testing::query_bytes(key, L"GlobalFlag", &type);
    EXPECT_EQ(type, p::REG_DWORD);
    // The size is asserted first, because the next line reads four bytes straight from the buffer.
    ASSERT_EQ(flag.size(), 4u);
    EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(flag.data()), c.flag_after);
    p::LSTATUS status = 0;
    p::testing::query_bytes(key, L"StackTraceDatabaseSizeInMB", nullptr, &status);
    EXPECT_EQ(status == p::ERROR_SUCCESS, c.size_kept);
    p::testing::query_bytes(key, L"CrashGuardUms", nullptr, &status);
    EXPECT_EQ(status, p::ERROR_SUCCESS) << "the moment it was switched on stays";
    p::RegCloseKey(key);
  }
  EXPECT_NO_THROW(detail::ExpireStackTraceDatabase(L"absent", switched_on, 1)) << "no key: nothing to do";
}

// Process 4000 is the one whose connected processes are sought. Its children 11 and 12 qualify
// wherever they lie; others need both a fitting name, compared without case, and a place under the
// folder at any depth. So 15 fails on the folder, 17 on the name, and 16 because "brenvale-old"
// merely begins with the folder's text.
TEST(ProcessWatcherSelection, ChildrenAlwaysAndNamedProcessesUnderTheProgramFolder) {
  const std::wstring folder = L"/opt/lumiscan/brenvale";
  const std::vector<detail::ProcessCandidate> processes = {
      {11, 4000, L"/opt/lumiscan/brenvale/zeRudi.exe"},      // child, under the folder
      {12, 4000, L"/usr/bin/sh"},                            // child elsewhere
      {13, 1, L"/opt/lumiscan/brenvale/lumToolsSvc.exe"},    // service name, under
      {14, 1, L"/opt/lumiscan/brenvale/bin/QELENGSRV.EXE"},  // engine, deeper, other case
      {15, 1, L"/tmp/qelEngSrv.exe"},                        // the name alone
      {16, 1, L"/opt/lumiscan/brenvale-old/qelEngSrv.exe"},  // a sibling folder
      {17, 1, L"/opt/lumiscan/brenvale/other.exe"},          // unrelated, under
  };
  EXPECT_EQ(detail::SelectConnectedProcesses(processes, 4000, L"lum", folder),
            (std::vector<std::uint32_t>{11, 12, 13, 14}));
  // A separator at the end of the folder must not change the answer.
  EXPECT_EQ(detail::SelectConnectedProcesses(processes, 4000, L"lum", folder + L"/"),
            (std::vector<std::uint32_t>{11, 12, 13, 14}));
  EXPECT_EQ(detail::SelectConnectedProcesses(processes, 4000, L"lum", L""), (std::vector<std::uint32_t>{11, 12}))
      << "no program folder: only the children qualify";
}

// Produces a memory finding over faked facts, for the tests that check which other processes are
// dumped after it. The service mark must be set before RaiseMemoryFinding, since the dumps are
// asked for during its passes.
class ProcessWatcherConnected : public ::testing::Test {
 protected:
  void RaiseMemoryFinding() {
    module.external_answer = dump_result::Written;
    // 3 GiB against 1 MiB: the large first figure is what makes the memory finding.
    facts.memory = {3ull << 30, 1ull << 20};
    // Process 21 has the parent 4000 and lies in the program folder; 22 shares only the file name.
    facts.processes = {{21, 4000, L"/opt/lumiscan/brenvale/lumToolsSvc.exe"}, {22, 1, L"/tmp/lumToolsSvc.exe"}};
    detail::WatcherTuning tuning;
    detail::WatcherRun run(ControllerOf(module), facts, tuning, ResourceWatch);
    // A finding needs a series of passes, not one reading. Eleven passes lie ten steps of 30 s
    // apart, five minutes of the faked clock, which is moved by hand so that the test does not
    // wait.
    for (int pass = 0; pass < 11; ++pass) {
      facts.Advance(30'000);
      run.Pass();
    }
  }
  // A recorded process id of 0 marks a dump of this process itself; the others are dumps of
  // connected processes.
  std::vector<RecordingModule::Call> ConnectedDumps() {
    std::vector<RecordingModule::Call> dumps;
    for (const auto& call : module.Calls())
      if (call.process_id != 0) dumps.push_back(call);
    return dumps;
  }
  // Declared before the module, so it is constructed first and destroyed last and can capture what
  // the module logs in between.
  log::test::log_capture log;
  RecordingModule module;
  FakeWatcherFacts facts;
};

TEST_F(ProcessWatcherConnected, ServiceProcessDumpsItsConnectedProcesses) {
  ControllerOf(module).SetServiceMarkForTesting(true);
  RaiseMemoryFinding();
  const auto dumps = ConnectedDumps();
  ASSERT_EQ(dumps.size(), 1u) << "the namesake in /tmp is not the product's";
  EXPECT_EQ(dumps[0].process_id, 21u);
  EXPECT_EQ(dumps[0].writer, "external");
  EXPECT_EQ(dumps[0].comment, L"Cause: Process watcher, connected to previous dump");
  EXPECT_TRUE(dumps[0].unthrottled);
}

TEST_F(ProcessWatcherConnected, WithoutTheServiceExportNothingElseIsDumped) {
  ControllerOf(module).SetServiceMarkForTesting(false);
  RaiseMemoryFinding();
  EXPECT_TRUE(ConnectedDumps().empty());
  // The finding itself still leads to its own dump, so the empty list above does not come from a
  // finding that failed to appear.
  EXPECT_EQ(module.Calls().size(), 1u) << "this process only";
}

TEST_F(ProcessWatcherConnected, FailedEnumerationIsLogged) {
  ControllerOf(module).SetServiceMarkForTesting(true);
  // RaiseMemoryFinding still fills the process list, so the lack of connected dumps comes from
  // this error and not from a lack of candidates.
  facts.enumeration_error = 5;
  RaiseMemoryFinding();
  EXPECT_TRUE(ConnectedDumps().empty());
  EXPECT_TRUE(log.contains("error", "Unable to enumerate processes, error code 5"));
}

TEST_F(ProcessWatcherConnected, FailedConnectedDumpIsLogged) {
  ControllerOf(module).SetServiceMarkForTesting(true);
  RaiseMemoryFinding();
  module.Clear();
  // Set only after the first finding, which needed a written dump. With both answers failures, the
  // connected dump fails whichever writer takes it. The process list is still in place, so 21 is
  // again the candidate.
  module.external_answer = dump_result::DumperNotStarted;
  module.in_process_answer = dump_result::NoTarget;
  // A second finding in the same run: the thread count.
  facts.threads = 1000;
  detail::WatcherTuning tuning;
  detail::WatcherRun run(ControllerOf(module), facts, tuning, ResourceWatch);
  for (int pass = 0; pass < 11; ++pass) run.Pass();
  EXPECT_TRUE(log.contains("error", "Connected process dump unsuccessful, error code 4"));
}

// Compares the real facts with what the kernel lists for this process. The extra threads and
// descriptors make the counts differ from those of an idle process, and they stay unchanged until
// the release, so that two separate readings can be equal.
TEST(ProcessWatcherFacts, RealCountsMatchTheKernelsListings) {
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  std::vector<int> descriptors;
  for (int i = 0; i < 7; ++i) descriptors.push_back(::dup(0));
  // Made before the first listing, so a descriptor it might keep open is in both counts.
  const auto facts = detail::MakeSystemWatcherFacts();

  const std::vector<std::uint32_t> tasks = TaskIds();
  EXPECT_EQ(facts->ThreadCount(), tasks.size());
  // Five waiting threads and the main one; a sanitizer or library may add more, hence not an exact
  // count.
  EXPECT_GE(tasks.size(), 6u);
  std::uint32_t handles = 0;
  ASSERT_TRUE(facts->ReadHandleCount(handles));
  EXPECT_EQ(handles, EntriesOf("/proc/self/fd") - 1) << "each listing holds one descriptor of its own";

  detail::MemoryUse memory{};
  ASSERT_TRUE(facts->ReadMemory(memory));
  const std::uint64_t private_kib = StatusKiB("VmData") + StatusKiB("VmSwap");
  const std::uint64_t resident_kib = StatusKiB("VmRSS");
  // The two readings are taken at different moments and memory moves in between, so 4096 KiB, 4
  // MiB, of difference is allowed.
  EXPECT_NEAR(static_cast<double>(memory.private_bytes / 1024), static_cast<double>(private_kib), 4096);
  EXPECT_NEAR(static_cast<double>(memory.working_set / 1024), static_cast<double>(resident_kib), 4096);

  detail::ThreadTimes times{};
  EXPECT_EQ(facts->ReadThread(tasks.back(), times), detail::ThreadRead::Read);
  EXPECT_NE(times.creation, 0u);
  // Linux caps thread ids at 2^22 = 4,194,304, so this id cannot belong to a live thread.
  EXPECT_EQ(facts->ReadThread(4'194'305, times), detail::ThreadRead::NotOpened) << "above any pid Linux gives";

  // The disk counters exist exactly when the executable's file system lies on a block device
  // with statistics.
  struct stat executable {};
  // stat follows the link, so st_dev is the device of the executable's file system and not that of
  // /proc.
  ASSERT_EQ(::stat("/proc/self/exe", &executable), 0);
  const bool has_stat = std::filesystem::exists("/sys/dev/block/" + std::to_string(major(executable.st_dev)) + ":" +
                                                std::to_string(minor(executable.st_dev)) + "/stat");
  detail::DiskTimes disk{};
  EXPECT_EQ(facts->ReadDiskTimes(disk), has_stat);

  // The threads leave their loop only on this flag; joining before it would wait forever.
  release.store(true);
  for (auto& t : threads) t.join();
  for (int fd : descriptors) ::close(fd);
  // Counting again after the threads and descriptors are gone shows that the facts are read afresh
  // at each call and not kept from the first one.
  EXPECT_EQ(facts->ThreadCount(), TaskIds().size()) << "ended threads leave the count";
  ASSERT_TRUE(facts->ReadHandleCount(handles));
  EXPECT_EQ(handles, EntriesOf("/proc/self/fd") - 1);
}

// The default tuning with the first pass at once.
detail::WatcherTuning FirstPassAtOnce() {
  detail::WatcherTuning tuning;
  tuning.first_pass_delay_ms = 0;
  return tuning;
}

// Runs the controller's real worker over faked facts. SetUp supplies facts and tuning before a
// test calls Begin; a test that needs another tuning replaces it before its own Begin.
class ProcessWatcherConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerOf(module).SetFactsForTesting(facts);
    ControllerOf(module).SetTuningForTesting(FirstPassAtOnce());
  }
  // Runs even when an ASSERT ended the test early, so the worker is stopped before the members it
  // uses are destroyed. Tests that stop the watcher themselves make this a second Stop, which has
  // to be harmless.
  void TearDown() override { ControllerOf(module).Stop(); }
  log::test::log_capture log;
  RecordingModule module;
  std::shared_ptr<FakeWatcherFacts> facts = std::make_shared<FakeWatcherFacts>();
};

TEST_F(ProcessWatcherConcurrency, SecondBeginIsRefusedWith4317) {
  detail::ProcessWatcherController& controller = ControllerOf(module);
  EXPECT_FALSE(controller.IsRunning());
  controller.Begin(ResourceWatch, p::GetCurrentThreadId());
  EXPECT_TRUE(controller.IsRunning());
  // Caught by hand because both the code and the text of the error are checked.
  try {
    controller.Begin(ResourceWatch, p::GetCurrentThreadId());
    ADD_FAILURE() << "no error";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 4317);
    EXPECT_STREQ(e.what(), "Already running");
  }
  // The refused Begin must leave the first worker untouched: it still completes its pass.
  EXPECT_TRUE(controller.WaitForPasses(1, 10'000));
  EXPECT_TRUE(log.contains("notice", "Process monitoring installed."));
  controller.Stop();
  EXPECT_FALSE(controller.IsRunning());
  controller.Begin(ResourceWatch, p::GetCurrentThreadId());
  EXPECT_TRUE(controller.IsRunning()) << "a stopped watcher starts again";
}

TEST_F(ProcessWatcherConcurrency, WorkerRaisesAFindingAndRegistrationsGoOn) {
  detail::WatcherTuning tuning = FirstPassAtOnce();
  // With 1 ms between passes and no minimum between samples, the passes needed for a finding take
  // a fraction of a second.
  tuning.pass_interval_ms = 1;
  tuning.sample_min_interval_ms = 0;
  ControllerOf(module).SetTuningForTesting(tuning);
  module.external_answer = dump_result::Written;
  facts->memory = {3ull << 30, 1ull << 20};
  ControllerOf(module).Begin(ResourceWatch, p::GetCurrentThreadId());
  std::vector<std::thread> registrants;
  for (int i = 0; i < 4; ++i)
    registrants.emplace_back([&] {
      // Each thread registers itself, adds a dependency and removes itself again, so every round
      // ends with its count at 0. Four threads of 200 rounds make 2400 calls that change the
      // registry while passes may be reading it.
      for (int round = 0; round < 200; ++round) {
        ControllerOf(module).WatchThread(true, 0);
        ControllerOf(module).WatchDependency(true, 9, 0);
        ControllerOf(module).WatchThread(false, 0);
      }
    });
  for (auto& t : registrants) t.join();
  // Thirty passes are well beyond the eleven that suffice for a memory finding in the stepped
  // tests, so a repeated dump would have time to show.
  ASSERT_TRUE(ControllerOf(module).WaitForPasses(30, 20'000));
  // Stopped before the calls are read, so the worker can add none during the count.
  ControllerOf(module).Stop();
  int memory_dumps = 0;
  for (const auto& call : module.Calls()) memory_dumps += call.exception_code == detail::kExcessiveMemoryCode;
  // The memory stays high through all passes, yet one lasting condition is dumped once.
  EXPECT_EQ(memory_dumps, 1);
  // Dependency 9 was never removed by itself; it went with its thread's entry.
  EXPECT_TRUE(ControllerOf(module).CopyRegistry().empty());
}

// The stack-trace database of this executable switched on 49 hours before `now`, past its
// expiry: the image options key, open.
p::HKEY SwitchOnStackTracesLongAgo(std::uint64_t now) {
  // The key carries the executable's bare file name, so the test has to find out what it is itself
  // called.
  const std::wstring executable =
      std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe")).filename().wstring();
  const std::uint64_t switched_on = now - 49 * kHour100ns;
  p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, (kImageOptions + executable).c_str());
  // The database bit is the only one set, so an expiry leaves a value of plain 0.
  p::testing::set_dword(key, L"GlobalFlag", 0x1000);
  p::testing::set_bytes(key, L"CrashGuardUms", p::REG_QWORD,
                        std::string(reinterpret_cast<const char*>(&switched_on), sizeof(switched_on)));
  return key;
}

TEST_F(ProcessWatcherConcurrency, WorkerExpiresTheStackTraceDatabaseByItsClock) {
  // Written before Begin, since the worker looks at the key once it sets itself up. The age is
  // measured from the faked clock, the one the worker reads.
  p::HKEY key = SwitchOnStackTracesLongAgo(facts->system_time);
  ControllerOf(module).Begin(ResourceWatch, p::GetCurrentThreadId());
  ASSERT_TRUE(ControllerOf(module).WaitForPasses(1, 10'000));
  // The value stays as a DWORD of four zero bytes; it is not deleted.
  EXPECT_EQ(p::testing::query_bytes(key, L"GlobalFlag"), std::string(4, '\0'));
  p::RegCloseKey(key);
}

// The worker waits out the delay before it sets anything up: a stop within it ends the worker
// without a pass and without the stack-trace expiry, which the set-up would do.
TEST_F(ProcessWatcherConcurrency, SetUpAndFirstPassWaitForTheDelayAndAStopWithinItEndsTheWorker) {
  p::HKEY key = SwitchOnStackTracesLongAgo(facts->system_time);
  ControllerOf(module).SetTuningForTesting(detail::WatcherTuning{});  // the delay is 30 s
  ControllerOf(module).Begin(ResourceWatch, p::GetCurrentThreadId());
  // Waits until the worker is really in its delay; a Stop sent sooner could come before it and
  // prove nothing about ending the wait.
  ASSERT_TRUE(ControllerOf(module).WaitUntilWaitingForFirstPass(10'000));
  EXPECT_TRUE(log.contains("notice", "Process monitoring installed."));
  ControllerOf(module).Stop();
  EXPECT_FALSE(ControllerOf(module).IsRunning());
  EXPECT_EQ(ControllerOf(module).CompletedPasses(), 0u);
  // 0x1000 is stored low byte first as 00 10 00 00. The length is given because the literal
  // contains zero bytes, at which a plain string would end.
  EXPECT_EQ(p::testing::query_bytes(key, L"GlobalFlag"), std::string("\x00\x10\0\0", 4));
  p::RegCloseKey(key);
}

// While the exception bridge runs, no thread waits out the delay before the first pass: the
// bridge's worker starts the watcher's thread once it is over, and a stop within it leaves no
// start behind.
TEST_F(ProcessWatcherConcurrency, WithTheBridgeRunningNoThreadWaitsOutTheDelay) {
  ASSERT_TRUE(p::start_exception_bridge());
  detail::ProcessWatcherController& controller = ControllerOf(module);
  controller.SetTuningForTesting(detail::WatcherTuning{});  // the delay is 30 s
  controller.Begin(ResourceWatch, p::GetCurrentThreadId());
  EXPECT_TRUE(controller.IsRunning());
  // Running means that a start is pending or done; no thread exists during the delay.
  EXPECT_FALSE(controller.WorkerStarted());
  EXPECT_TRUE(log.contains("notice", "Process monitoring installed."));
  controller.Stop();
  EXPECT_FALSE(controller.IsRunning());
  detail::WatcherTuning soon;
  soon.first_pass_delay_ms = 50;
  controller.SetTuningForTesting(soon);
  controller.Begin(ResourceWatch, p::GetCurrentThreadId());
  // The limit of 20 s is below the 30 s delay of the cancelled start, so the pass comes from the
  // second one with its 50 ms.
  ASSERT_TRUE(controller.WaitForPasses(1, 20'000));
  EXPECT_TRUE(controller.WorkerStarted());
  controller.Stop();
  EXPECT_FALSE(controller.IsRunning());
}

TEST_F(ProcessWatcherConcurrency, InstalledModuleForwardsRegistrationsToItsRunningWatcher) {
  std::filesystem::create_directories(test::sandbox_path("dumps"));
  ASSERT_EQ(module.Install(root::to_wide(test::sandbox_path("dumps")), ResourceWatch, 3),
            install_result::InternalDumpingOnly);
  EXPECT_TRUE(ControllerOf(module).IsRunning());
  // The counts come back through the module's own methods, so they show that the calls reached the
  // watcher.
  EXPECT_EQ(module.WatchThread(true, 0), 1u);
  EXPECT_EQ(module.WatchDependency(true, 5, 0), 1u);
  EXPECT_EQ(module.WatchThread(false, 0), 0u);
  ASSERT_TRUE(module.Uninstall());
  EXPECT_FALSE(ControllerOf(module).IsRunning()) << "the removal stops the thread";
  // The slot belongs to the process while this module ends with the test; a later test in the same
  // process must not find a pointer to it.
  process_storage::set<IProcessWatcher*>(kProcessWatcherStorageName, nullptr);
}

// Run by WatcherThreadStopsAtExit in a child; skipped otherwise. Starts the watcher and leaves
// it running; an at-exit action that runs after the watcher's own one writes what it sees.
TEST(ProcessWatcherExitConcurrency, ChildLeavesTheWatcherRunning) {
  const char* report = std::getenv("QEL_WATCHER_EXIT_REPORT");
  if (report == nullptr) GTEST_SKIP() << "runs in a child only";
  // Kept to the end of the process, as the program keeps its module: only the at-exit action
  // may stop the thread.
  static CrashGuardModule* module = new CrashGuardModule;
  ControllerOf(*module).SetFactsForTesting(std::make_shared<FakeWatcherFacts>());
  ControllerOf(*module).SetTuningForTesting(FirstPassAtOnce());
  ControllerOf(*module).Begin(ResourceWatch, p::GetCurrentThreadId());
  ASSERT_TRUE(ControllerOf(*module).WaitForPasses(1, 10'000));
  const std::string path = report;
  // The path is captured by value because the action runs after this test's locals are gone; the
  // module is static and needs no capture.
  lifetime::create_at_exit_action_node(lifetime::longevity::process_watcher_stop - 1, [path] {
    std::ofstream(path) << (ControllerOf(*module).IsRunning() ? "running" : "stopped");
  });
}

TEST(ProcessWatcherExitConcurrency, WatcherThreadStopsAtExit) {
  // Resolved here, because inside the shell command /proc/self/exe would name another program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string report = test::sandbox_path("exit-report");
  int status = -1;
  const std::string output =
      test::run_command("QEL_WATCHER_EXIT_REPORT='" + report + "' '" + self +
                            "' --gtest_filter=ProcessWatcherExitConcurrency.ChildLeavesTheWatcherRunning 2>&1",
                        &status);
  EXPECT_EQ(status, 0) << output;
  std::ifstream file(report);
  std::string seen;
  file >> seen;
  // A child that was skipped, or that ended before its at-exit action, writes no report; the text
  // then stays empty and the check fails as well.
  EXPECT_EQ(seen, "stopped");
}

using WatcherChildren = testing::ChildProcesses;

// A program that exits right after installing the crash guard: its watcher's first pass runs
// while the process exits, and must neither crash in the exit nor leave a dump.
TEST_F(WatcherChildren, QuickExitEndsCleanlyWithoutADump) {
  std::filesystem::remove_all(testing::DumpFolder());
  // How far the first pass gets before the exit differs from run to run, so one clean exit would
  // show little; fifty give the overlap many chances.
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    // The tuning comes before the install, which starts the watcher. std::exit runs the at-exit
    // actions, among them the one that stops the thread; std::_Exit would skip them.
    EXPECT_EXIT(
        {
          ControllerOf(*GlobalModuleHolder::Get()).SetTuningForTesting(FirstPassAtOnce());
          testing::InstallCrashGuard(3, false, kProgramInstallFlags);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(testing::DumpFiles().size(), 0u);
  }
}

}  // namespace
}  // namespace qel::crashguard
