/*
 * Runs the dump writers against a sandbox folder and checks what they leave there: file names, the
 * contents of the minidumps read back, log lines, result codes and callbacks. The DumpWriters
 * fixture fixes the clock and turns random full dumps off, so names and flags can be compared
 * exactly. ExternalDumper builds on it and puts a shell script in the dumper's place, which
 * records its arguments for the test to read. Failures are injected into platform calls or
 * provoked with long paths, missing processes and short time limits. Several tests end with one
 * more successful dump, to show that no refusal left the handler busy.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "crashguard/dump_file_name.h"
#include "crashguard/testing/read_minidump.h"
#include "env_scope.h"
#include "log/testing/log_capture.h"
#include "platform/dbghelp.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/testing/debug_output.h"
#include "platform/testing/fault_injection.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::crashguard::detail {
namespace {

namespace p = qel::platform;
namespace fs = std::filesystem;
using root::to_narrow;
using root::to_wide;

const auto kTestModule = reinterpret_cast<p::HMODULE>(std::uintptr_t{0x7FF612340000});
// The Part's example moment: high 32 bits 1, low 32 bits 2.
constexpr p::FILETIME kExampleTime{2, 1};

using Fields = testing::DumpFields;
using testing::ReadDump;

// Lower-case digits without padding, such as 0x10 for 16, the form in which ReadDump gives its
// numbers.
std::string Hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// A folder that does not exist gives an empty list, because a refused dump may not even create it.
// The names are sorted since directory order is not fixed.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own module and so a fresh handler. log_ is declared before module_, so lines
// logged while the module is built or destroyed are captured too.
class DumpWriters : public ::testing::Test {
 protected:
  // With this clock a generated name always begins with unp12. Fraction 0 keeps the seed from
  // turning a dump into a full one, so a test that wants full memory has to ask for it.
  void SetUp() override {
    folder_ = test::sandbox_path("dumps");
    handler().SetDumpFolder(to_wide(folder_));
    handler().SetClock([] { return kExampleTime; });
    handler().ExchangeFullDumpFraction(0);
  }
  CrashHandler& handler() { return module_.Handler(); }
  std::string DumpPath(const char* name) const { return folder_ + "/" + name; }

  log::test::log_capture log_;
  CrashGuardModule module_{kTestModule};
  std::string folder_;
};

// The name holds the high and then the low half of the time in decimal, with no padding between
// them: 30000000 and 4294967295 give 300000004294967295. Manual is the flag that chooses between
// manual and unhandled here; FullMemory and Unthrottled leave the name as it is.
TEST(DumpFileName, NamesFromTheFileTime) {
  const struct {
    DumpWriterKind kind;
    std::uint32_t flags;
    p::FILETIME now;
    const wchar_t* name;
  } cases[] = {
      {DumpWriterKind::InProcess, Manual, kExampleTime, L"unp12i-manual.mdmp"},
      {DumpWriterKind::InProcess, NoDumpFlags, kExampleTime, L"unp12i-unhandled.mdmp"},
      {DumpWriterKind::External, Manual | FullMemory, kExampleTime, L"unp12x-manual.mdmp"},
      {DumpWriterKind::External, Unthrottled, kExampleTime, L"unp12x-unhandled.mdmp"},
      {DumpWriterKind::Kernel, Manual, kExampleTime, L"unp12x-kernel-manual.dmp"},
      {DumpWriterKind::InProcess, Manual, p::FILETIME{0xFFFFFFFF, 30000000}, L"unp300000004294967295i-manual.mdmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_narrow(c.name));
    EXPECT_EQ(DumpFileName(c.kind, c.flags, c.now), c.name);
  }
}

// The name has 18 characters and the separator takes one, so a folder of kMaxDumpPath - 19
// characters reaches the limit exactly and is accepted. One more character is refused. An empty
// folder adds no separator.
TEST(DumpFileName, PathsThatDoNotFitAreRefusedNotCut) {
  const std::wstring name = L"unp12i-manual.mdmp";
  const std::wstring fits(kMaxDumpPath - name.size() - 1, L'f');
  ASSERT_TRUE(DumpPathIn(fits, name));
  EXPECT_EQ(DumpPathIn(fits, name)->size(), kMaxDumpPath);
  EXPECT_FALSE(DumpPathIn(fits + L"f", name));
  EXPECT_EQ(*DumpPathIn(L"", name), name);
}

// The table covers the flag, fraction 0, negative fractions and seeds with the top bit set.
// 0xFFFFFF01 is -255 as a signed number, so it leaves a remainder with 256 and stays small.
TEST_F(DumpWriters, FullMemoryFractionTable) {
  const struct {
    std::uint32_t seed;
    std::int32_t fraction;
    std::uint32_t flags;
    bool full;
  } cases[] = {
      {512, 256, NoDumpFlags, true},         {513, 256, NoDumpFlags, false},
      {513, 0, NoDumpFlags, false},          {513, 0, FullMemory, true},
      {12345, 1, NoDumpFlags, true},         {7, -7, NoDumpFlags, true},
      {0x80000000, -1, NoDumpFlags, true},   // INT_MIN % -1 would trap
      {0xFFFFFF00, 256, NoDumpFlags, true},  // -256 as a signed remainder
      {0xFFFFFF01, 256, NoDumpFlags, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seed << " % " << c.fraction);
    handler().SetSeed(c.seed);
    handler().ExchangeFullDumpFraction(c.fraction);
    EXPECT_EQ(handler().WantsFullMemory(c.flags), c.full);
  }
  // Over many processes (seeds from a seeded source), about one in 256 dumps full memory.
  std::mt19937 random(20261217);
  // 25600 seeds at one in 256 should give about 100 full dumps; the bounds of 60 and 140 leave
  // room for chance. The generator's seed is fixed, so the count is the same on every run.
  handler().ExchangeFullDumpFraction(256);
  int full = 0;
  for (int i = 0; i < 25600; ++i) {
    const std::uint32_t seed = random();
    handler().SetSeed(seed);
    const bool expected = static_cast<std::int32_t>(seed) % 256 == 0;
    ASSERT_EQ(handler().WantsFullMemory(NoDumpFlags), expected) << seed;
    full += expected;
  }
  EXPECT_GT(full, 60);
  EXPECT_LT(full, 140);
}

// Carries what the frame filter saw out to the test. The result starts at 99, so a filter that did
// not run cannot pass for a written dump.
struct SehDump {
  CrashHandler* handler;
  const wchar_t* comment;
  DumpResult result = 99;
  p::CONTEXT context{};
  p::EXCEPTION_RECORD record{};
};

// Raises an access violation and dumps it from the frame filter, with the exception pointers
// the dispatch hands out.
SehDump DumpRaisedException(CrashHandler& handler, const wchar_t* comment, std::uint32_t flags) {
  SehDump dump{&handler, comment};
  p::seh_try(
      [] {
        // These two values are expected back from the dump as 0x1,0x10.
        const p::ULONG_PTR parameters[] = {1, 0x10};
        p::RaiseException(0xC0000005, 0, 2, parameters);
      },
      [&](p::EXCEPTION_POINTERS* pointers) {
        // Copied by value, because the pointers are good only while the exception is being
        // dispatched and the test compares later.
        dump.context = *pointers->ContextRecord;
        dump.record = *pointers->ExceptionRecord;
        // The dump is made in the filter, before the stack is unwound, so the raising frame is
        // still there to be recorded.
        dump.result = handler.WriteInProcess(pointers, nullptr, comment, flags, p::GetCurrentProcessId());
        // Ends the exception here and lets the test go on after seh_try.
        return p::EXCEPTION_EXECUTE_HANDLER;
      });
  return dump;
}

// Compares the dump with the exception that was really raised: thread, instruction pointer,
// address and parameters. It then writes a second dump without an exception to see what is left
// out.
TEST_F(DumpWriters, InProcessDumpOfARaisedExceptionIsAMinidump) {
  int dumped = 0, unhandled = 0;
  auto on_dump = module_.RegisterDumpCallback([&] { ++dumped; });
  auto on_unhandled = module_.RegisterUnhandledDumpCallback([&] { ++unhandled; });
  const SehDump dump = DumpRaisedException(handler(), L"Cause: VectoredExceptionHandler", Manual);
  ASSERT_EQ(dump.result, dump_result::Written);
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"unp12i-manual.mdmp"});
  const std::string path = DumpPath("unp12i-manual.mdmp");

  // Asks the system's file tool as well, so the format is not judged by the project's own reader
  // alone.
  EXPECT_NE(test::run_command("file -b '" + path + "'").find("Mini DuMP crash report"), std::string::npos);
  const Fields fields = ReadDump(path);
  EXPECT_EQ(fields.at("exception_code"), "0xc0000005");
  EXPECT_EQ(fields.at("exception_parameters"), "0x1,0x10");
  EXPECT_EQ(fields.at("exception_thread"), std::to_string(p::GetCurrentThreadId()));
  EXPECT_EQ(fields.at("exception_thread_listed"), "yes");
  EXPECT_EQ(fields.at("exception_context_rip"), Hex(dump.context.Rip));
  EXPECT_EQ(fields.at("exception_address"), Hex(reinterpret_cast<std::uintptr_t>(dump.record.ExceptionAddress)));
  EXPECT_EQ(fields.at("comment"), "Dumped by CrashHandler\\r\\nCause: VectoredExceptionHandler");
  EXPECT_EQ(fields.at("process_id"), std::to_string(p::GetCurrentProcessId()));
  EXPECT_EQ(fields.at("streams"),
            "threads,modules,memory,exception,system,comment,handles,misc,memory_info,thread_info");
  // 0xC1962 and handle data, without full memory (fraction 0).
  EXPECT_EQ(fields.at("flags"), "0xc1964");
  EXPECT_NE(fields.at("module_names").find("crashguard_tests"), std::string::npos);
  EXPECT_NE(fields.at("threads_with_stack"), "0");
  EXPECT_EQ(fields.at("os_version"), "10.0.19045");
  // Memory ranges of the 64-bit kind belong to full dumps; the full-memory test expects the
  // reverse, with no memory_ranges field.
  EXPECT_EQ(fields.count("memory64_ranges"), 0u);
  EXPECT_TRUE(log_.contains("info", "Dumped in-process with flags c1964"));
  EXPECT_EQ(dumped, 1);
  EXPECT_EQ(unhandled, 0);

  // From here on a written dump also runs the unhandled callbacks: the plain count goes from 1 to
  // 2 and the unhandled one from 0 to 1.
  handler().MarkUnhandledSeen();
  EXPECT_EQ(handler().WriteInProcess(nullptr, L"second.mdmp", nullptr, Manual, p::GetCurrentProcessId()),
            dump_result::Written);
  EXPECT_EQ(dumped, 2);
  EXPECT_EQ(unhandled, 1);
  const Fields second = ReadDump(DumpPath("second.mdmp"));
  // Null exception pointers leave the exception stream out altogether, and a null comment leaves
  // just the fixed first line.
  EXPECT_EQ(second.count("exception_code"), 0u);
  EXPECT_EQ(second.at("comment"), "Dumped by CrashHandler");
}

// An offset past the end reads as 0, so a file cut short fails an expectation instead of reading
// beyond the buffer. The copy avoids an unaligned read.
std::uint32_t U32At(const std::string& file, std::size_t offset) {
  std::uint32_t value = 0;
  if (offset + 4 <= file.size()) std::memcpy(&value, file.data() + offset, 4);
  return value;
}

// The thread-information list opens with three 32-bit fields: the header's size (12), an
// entry's size (64) and the number of entries. Strict readers refuse any other header.
TEST_F(DumpWriters, ThreadInfoListHeaderIsThreeWords) {
  ASSERT_EQ(handler().WriteInProcess(nullptr, L"threads.mdmp", nullptr, Manual, p::GetCurrentProcessId()),
            dump_result::Written);
  const std::string file = test::read_file(DumpPath("threads.mdmp"));
  const Fields fields = ReadDump(DumpPath("threads.mdmp"));
  // The field lists the thread ids separated by commas, so there is one more thread than commas.
  const std::size_t threads = std::count(fields.at("threads").begin(), fields.at("threads").end(), ',') + 1;
  // The expected header below holds the count in a single byte, so it has to stay under 256.
  ASSERT_LT(threads, 256u);
  // A minidump's header keeps the number of streams at offset 8 and the position of the stream
  // directory at offset 12. A directory entry is 12 bytes: type, size and file position, and type
  // 17 is the thread-information list.
  const std::uint32_t streams = U32At(file, 8);
  const std::uint32_t directory = U32At(file, 12);
  std::uint32_t size = 0, rva = 0;
  for (std::uint32_t i = 0; i < streams; ++i)
    if (U32At(file, directory + 12 * i) == 17) {
      size = U32At(file, directory + 12 * i + 4);
      rva = U32At(file, directory + 12 * i + 8);
    }
  ASSERT_NE(rva, 0u) << "no thread-information list";
  const char expected[12] = {0x0C, 0, 0, 0, 0x40, 0, 0, 0, static_cast<char>(threads), 0, 0, 0};
  EXPECT_EQ(file.substr(rva, 12), std::string(expected, 12));
  // The header and the entries must account for the whole stream: three threads would make 12 +
  // 192 = 204 bytes.
  EXPECT_EQ(size, 12 + 64 * threads);
  EXPECT_EQ(fields.at("thread_info_threads"), fields.at("threads"));
}

// Fraction 1 divides every seed, so the dump is full although the flags do not ask for it. Its
// flags are 0xC1964 with the full-memory bit 2 added, which gives 0xC1966.
TEST_F(DumpWriters, FullMemoryDumpHoldsTheProcessMemory) {
  handler().ExchangeFullDumpFraction(1);
  static const char marker[] = "full-memory-marker-5B07D3C8";
  testing::TouchMarker(marker);
  ASSERT_EQ(handler().WriteInProcess(nullptr, L"full.mdmp", L"x", NoDumpFlags, p::GetCurrentProcessId()),
            dump_result::Written);
  const Fields fields = ReadDump(DumpPath("full.mdmp"));
  EXPECT_EQ(fields.at("flags"), "0xc1966");
  EXPECT_EQ(fields.count("memory_ranges"), 0u);
  EXPECT_GT(std::stoull(fields.at("memory64_bytes")), 1u << 20);
  // The marker lies in this program's data: the full dump holds it, the default one does not.
  EXPECT_NE(test::read_file(DumpPath("full.mdmp")).find(marker), std::string::npos);
  handler().ExchangeFullDumpFraction(0);
  ASSERT_EQ(handler().WriteInProcess(nullptr, L"small.mdmp", nullptr, NoDumpFlags, p::GetCurrentProcessId()),
            dump_result::Written);
  EXPECT_EQ(test::read_file(DumpPath("small.mdmp")).find(marker), std::string::npos);
  EXPECT_LT(fs::file_size(DumpPath("small.mdmp")), fs::file_size(DumpPath("full.mdmp")));
}

// The answer comes before any path is built, so not even the dump folder has to exist afterwards.
TEST_F(DumpWriters, WriterMissingAnswersNotAvailable) {
  handler().SetDumpFunction(nullptr);
  EXPECT_EQ(handler().WriteInProcess(nullptr, nullptr, nullptr, Manual, p::GetCurrentProcessId()),
            dump_result::NotAvailable);
  EXPECT_TRUE(FilesIn(folder_).empty());
}

// Does not use the fixture, which builds its module as a member before the test body runs. The
// failure has to be in place before the constructor looks up the export.
TEST(DumpLibrary, MissingExportLeavesInProcessDumpsUnavailable) {
  log::test::log_capture log;
  p::testing::failure_scope failures;
  p::testing::inject_failure("GetProcAddress", p::ERROR_PROC_NOT_FOUND, 1, "MiniDumpWriteDump");
  CrashGuardModule module(kTestModule);
  module.Handler().SetDumpFolder(to_wide(test::sandbox_path("dumps")));
  EXPECT_TRUE(log.contains("error", "MiniDumpWriteDump initialization failed, error code 127"));
  EXPECT_EQ(module.WriteDumpInProcess(nullptr, nullptr, nullptr, 0, false), dump_result::NotAvailable);
  EXPECT_TRUE(FilesIn(test::sandbox_path("dumps")).empty());
}

// One injected failure makes the second attempt write the dump with fewer flags. Three use up all
// attempts, and the file has to be gone afterwards. The texts for attempts 2 and 3 can come only
// from the second call, since the first one succeeds on its second attempt.
TEST_F(DumpWriters, FailedAttemptsShrinkTheDumpThenGiveUp) {
  p::testing::failure_scope failures;
  p::testing::debug_output_capture debug;
  p::testing::inject_failure("MiniDumpWriteDump", p::ERROR_DISK_FULL, 1);
  ASSERT_EQ(handler().WriteInProcess(nullptr, L"retried.mdmp", nullptr, Manual, p::GetCurrentProcessId()),
            dump_result::Written);
  EXPECT_EQ(ReadDump(DumpPath("retried.mdmp")).at("flags"), "0x164");  // 0xC1964 without 0xC1800
  EXPECT_TRUE(log_.contains("info", "Dumped in-process with flags 164"));

  p::testing::inject_failure("MiniDumpWriteDump", p::ERROR_DISK_FULL, 3);
  EXPECT_EQ(handler().WriteInProcess(nullptr, L"failed.mdmp", nullptr, Manual, p::GetCurrentProcessId()),
            dump_result::AllAttemptsFailed);
  EXPECT_FALSE(fs::exists(DumpPath("failed.mdmp")));
  const std::string text = debug.text();
  EXPECT_NE(text.find("Failed to dump in-process on attempt #1."), std::string::npos);
  EXPECT_NE(text.find("Failed to dump in-process on attempt #2."), std::string::npos);
  EXPECT_NE(text.find("Failed to dump in-process on attempt #3."), std::string::npos);
}

// The dump function is a plain function pointer and cannot capture anything, so the handler and
// the inner result pass through globals.
CrashHandler* g_reentered = nullptr;
DumpResult g_inner_result = 0;

// Stands in for the library's writer and asks the same handler for another dump while the outer
// one is running. It returns TRUE so that the outer dump counts as written.
p::BOOL ReenteringWriter(p::HANDLE, p::DWORD, p::HANDLE, p::MINIDUMP_TYPE, p::MINIDUMP_EXCEPTION_INFORMATION*,
                         p::MINIDUMP_USER_STREAM_INFORMATION*, p::MINIDUMP_CALLBACK_INFORMATION*) {
  g_inner_result = g_reentered->WriteInProcess(nullptr, L"inner.mdmp", nullptr, Manual, p::GetCurrentProcessId());
  return p::TRUE;
}

// The inner call comes from the thread that already holds lock_, so it must be turned away with
// Busy rather than wait for itself. It is refused before a path is made, hence no inner.mdmp.
TEST_F(DumpWriters, DumpRequestedWhileDumpingIsRefusedAsBusy) {
  g_reentered = &handler();
  handler().SetDumpFunction(&ReenteringWriter);
  EXPECT_EQ(handler().WriteInProcess(nullptr, L"outer.mdmp", nullptr, Manual, p::GetCurrentProcessId()),
            dump_result::Written);
  EXPECT_EQ(g_inner_result, dump_result::Busy);
  EXPECT_TRUE(log_.contains("error", "Attempted to WriteDump while another operation is already in progress"));
  EXPECT_FALSE(fs::exists(DumpPath("inner.mdmp")));
}

TEST_F(DumpWriters, DumpOfAnotherProcess) {
  // The child does nothing but wait, so it is a quiet target with a single thread, whose id equals
  // the process id. It must leave by _exit and not run on into the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const DumpResult result =
      handler().WriteInProcess(nullptr, L"other.mdmp", nullptr, Manual, static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child has been killed and reaped, so a failed assertion leaves no process
  // behind.
  ASSERT_EQ(result, dump_result::Written);
  const Fields fields = ReadDump(DumpPath("other.mdmp"));
  EXPECT_EQ(fields.at("process_id"), std::to_string(child));
  EXPECT_EQ(fields.at("threads"), std::to_string(child));

  // No process has this id (2147483632 in decimal). The dump file is created before the process is
  // opened, so the test also checks that it was removed again.
  EXPECT_EQ(handler().WriteInProcess(nullptr, L"gone.mdmp", nullptr, Manual, 0x7FFFFFF0), dump_result::NoTarget);
  EXPECT_TRUE(log_.contains("error", "Failed to open process with id 2147483632, error code: 87"));
  EXPECT_FALSE(fs::exists(DumpPath("gone.mdmp")));
}

// The three writers answer the same long path differently: FileNotCreated, DumperNotStarted and an
// exception with code 206. None of them may create the folder.
TEST_F(DumpWriters, OverLongDumpPathsAreRefusedAndLogged) {
  const std::string deep = test::sandbox_path(std::string(240, 'd'));
  handler().SetDumpFolder(to_wide(deep));
  EXPECT_EQ(handler().WriteInProcess(nullptr, nullptr, nullptr, Manual, p::GetCurrentProcessId()),
            dump_result::FileNotCreated);
  EXPECT_TRUE(log_.contains("error", "Dump path is too long for dump file 'unp12i-manual.mdmp'"));
  // No dumper folder is set in this fixture, yet the result is not NoTarget, because the dump path
  // is checked before the dumper's.
  EXPECT_EQ(handler().WriteExternal(nullptr, nullptr, nullptr, Manual, nullptr, p::GetCurrentProcessId()),
            dump_result::DumperNotStarted);
  try {
    handler().WriteKernel(nullptr, true);
    ADD_FAILURE() << "no throw";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 206);
    EXPECT_NE(std::string(e.what()).find("could not be created, error code: 206"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(deep));
  // None of the refusals leaves the handler busy.
  handler().SetDumpFolder(to_wide(folder_));
  EXPECT_EQ(handler().WriteInProcess(nullptr, nullptr, nullptr, Manual, p::GetCurrentProcessId()),
            dump_result::Written);
}

// The system call fails here, so an unforced Written can only come from the file already in the
// folder, which matches *-kernel-manual.*. The forced call tries again, fails, and must leave that
// older file in place.
TEST_F(DumpWriters, LiveKernelDumpIsRefusedBySystem) {
  EXPECT_EQ(handler().WriteKernel(nullptr, false), dump_result::AllAttemptsFailed);
  EXPECT_TRUE(FilesIn(folder_).empty());  // the file made for the dump is removed again
  test::write_file(DumpPath("old-kernel-manual.dmp"), "x");
  EXPECT_EQ(handler().WriteKernel(nullptr, false), dump_result::Written);
  EXPECT_EQ(handler().WriteKernel(nullptr, true), dump_result::AllAttemptsFailed);
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"old-kernel-manual.dmp"});
}

// A stand-in for the external dumper: records its argument vector (NUL-separated) and ends with
// the code the test asks for, after the pause it asks for. Its output goes nowhere: a dumper left
// running past its time limit must not keep the test's output pipe (and the test runner) open.
class ExternalDumper : public DumpWriters {
 protected:
  void SetUp() override {
    DumpWriters::SetUp();
    dumper_folder_ = test::sandbox_path("opt/dumper");
    record_ = test::sandbox_path("dumper-arguments");
    // The file must bear the dumper name the handler appends to the folder, or the start fails.
    // The script ends its arguments with NUL, so spaces, quotes and empty values survive the
    // recording.
    test::write_file(dumper_folder_ + "/zeRudi.exe",
                     "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\nprintf '%s\\0' \"$@\" > \"$FAKE_DUMPER_RECORD\"\n"
                     "sleep \"${FAKE_DUMPER_SLEEP:-0}\"\nexit \"${FAKE_DUMPER_EXIT:-0}\"\n");
    ::chmod((dumper_folder_ + "/zeRudi.exe").c_str(), 0755);
    handler().SetDumperFolder(to_wide(dumper_folder_));
    ::setenv("FAKE_DUMPER_RECORD", record_.c_str(), 1);
  }
  // The environment belongs to the whole test process, so a pause or exit code left set would
  // reach the dumper of the next test.
  void TearDown() override {
    ::unsetenv("FAKE_DUMPER_RECORD");
    ::unsetenv("FAKE_DUMPER_EXIT");
    ::unsetenv("FAKE_DUMPER_SLEEP");
  }
  // Splits the record at its NULs and pairs options with values. Sixteen words are expected, eight
  // options with one value each; a lost or split argument changes the count.
  std::map<std::string, std::string> Arguments() const {
    const std::string text = test::read_file(record_);
    std::vector<std::string> words;
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
      words.push_back(text.substr(start, end - start));
    std::map<std::string, std::string> arguments;
    EXPECT_EQ(words.size(), 16u);
    // The bound skips a last word without a value, so a wrong count is reported above without
    // reading past the end.
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) arguments[words[i]] = words[i + 1];
    return arguments;
  }
  // Passes no exception pointers, no file name and no folder, so the name comes from the clock and
  // the dumper from SetUp's folder.
  DumpResult Write(const wchar_t* comment, std::uint32_t flags = Manual,
                   std::uint32_t process_id = p::GetCurrentProcessId()) {
    return handler().WriteExternal(nullptr, nullptr, comment, flags, nullptr, process_id);
  }

  std::string dumper_folder_;
  std::string record_;
};

// Comments must arrive character for character or be replaced as a whole. 2048 characters arrive
// and 2049 are replaced; a double quote removes the text, so the --pid after it cannot be read as
// an option. Single quotes, $HOME and a trailing backslash stay as they are.
TEST_F(ExternalDumper, ArgumentsArriveAsGiven) {
  const std::wstring long_comment(2048, L'c');
  const struct {
    std::wstring comment;
    std::string arrives;
  } cases[] = {
      {L"C:\\dumps\\", "C:\\dumps\\"},  // a trailing '\' swallows nothing
      {L"say \"hi\" --pid 1", "Comment contained illegal characters and was removed."},
      {long_comment, std::string(2048, 'c')},
      {long_comment + L"c", "Comment exceeded maximum size and was removed."},
      {L"it's a 'quote' and a $HOME", "it's a 'quote' and a $HOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrives.substr(0, 60));
    ASSERT_EQ(Write(c.comment.c_str()), dump_result::Written);
    const auto arguments = Arguments();
    EXPECT_EQ(arguments.at("--comment"), c.arrives);
    EXPECT_EQ(arguments.at("--dump_file"), DumpPath("unp12x-manual.mdmp"));
    EXPECT_EQ(arguments.at("--pid"), std::to_string(p::GetCurrentProcessId()));
    EXPECT_EQ(arguments.at("--thread_id"), std::to_string(p::GetCurrentThreadId()));
    EXPECT_EQ(arguments.at("--exception_ptr"), "0000000000000000");
    EXPECT_EQ(arguments.at("--dump_level"), "0");
    // Handle data is on because the reported system, 10.0 in the dumps, is later than version 6.
    EXPECT_EQ(arguments.at("--handle_data"), "1");
    EXPECT_EQ(arguments.at("--min_interval"), "60");
  }
}

// Turns round the values of the test above. The dump level comes from fraction 1 and not from the
// flags, and the thread id is 0 because process 1 is not this one.
TEST_F(ExternalDumper, FlagsPointersAndOtherProcesses) {
  p::EXCEPTION_POINTERS pointers{};
  handler().ExchangeFullDumpFraction(1);
  ASSERT_EQ(handler().WriteExternal(&pointers, L"named.mdmp", nullptr, Unthrottled, nullptr, 1), dump_result::Written);
  const auto arguments = Arguments();
  EXPECT_EQ(arguments.at("--min_interval"), "0");
  EXPECT_EQ(arguments.at("--dump_level"), "1");
  EXPECT_EQ(arguments.at("--thread_id"), "0");
  EXPECT_EQ(arguments.at("--pid"), "1");
  EXPECT_EQ(arguments.at("--dump_file"), DumpPath("named.mdmp"));
  char pointer[32];
  // The writer passes the address as text without reading through it, so an empty structure is
  // enough here.
  std::snprintf(pointer, sizeof(pointer), "%016llX", static_cast<unsigned long long>(std::uintptr_t(&pointers)));
  EXPECT_EQ(arguments.at("--exception_ptr"), pointer);
  // A null comment still arrives as an argument of its own, with an empty value, so the options
  // after it stay paired.
  EXPECT_EQ(arguments.at("--comment"), "");
}

// Takes the dumper through its ways to end: an exit code of its own, a start that fails, a run
// past the time limit and no dumper configured.
TEST_F(ExternalDumper, ExitCodesAndFailures) {
  int dumped = 0;
  auto on_dump = module_.RegisterDumpCallback([&] { ++dumped; });
  ::setenv("FAKE_DUMPER_EXIT", "42", 1);
  EXPECT_EQ(Write(nullptr), 42u);
  EXPECT_EQ(dumped, 1);

  // The folder argument takes the place of the configured one. The dump folder holds no dumper, so
  // the start fails with error 2, file not found.
  EXPECT_EQ(
      handler().WriteExternal(nullptr, nullptr, nullptr, Manual, to_wide(folder_).c_str(), p::GetCurrentProcessId()),
      dump_result::DumperNotStarted);
  EXPECT_TRUE(log_.contains("error", "Failed to start process dumper at '" + folder_ + "/zeRudi.exe' due to error: 2"));

  ::setenv("FAKE_DUMPER_EXIT", "0", 1);
  ::setenv("FAKE_DUMPER_SLEEP", "30", 1);
  // The script sleeps for 30 seconds against a limit of 300 milliseconds, so it is stopped and the
  // log shows 1460, the time-out code. The limit stays in force for the last call of this test,
  // which must end within it.
  handler().SetDumperTimeLimit(300);
  EXPECT_EQ(Write(nullptr), dump_result::DumperNotStarted);
  EXPECT_TRUE(log_.contains("error", "Failed to get exit code from dumper process, error: 1460"));

  // A handler that was never given a dumper folder has no dumper path.
  CrashGuardModule fresh(kTestModule);
  // A second module is needed because the fixture's handler already has its dumper folder from
  // SetUp.
  EXPECT_EQ(fresh.Handler().WriteExternal(nullptr, nullptr, nullptr, Manual, nullptr, p::GetCurrentProcessId()),
            dump_result::NoTarget);
  EXPECT_TRUE(log_.contains("error", "Process dumper filename was not set"));
  // Still usable: no refusal left the handler busy.
  handler().SetDumperFolder(to_wide(dumper_folder_));
  ::unsetenv("FAKE_DUMPER_SLEEP");
  EXPECT_EQ(Write(nullptr), dump_result::Written);
}

}  // namespace
}  // namespace qel::crashguard::detail
