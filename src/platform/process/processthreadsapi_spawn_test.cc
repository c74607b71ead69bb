/*
 * Runs real children through /bin/sh to check that arguments, exit codes and termination survive
 * the trip through create_process_with_arguments, then checks register capture and the lookup of
 * the dump library. The argument test lets the child write what it received to a sandbox file and
 * reads that back after the child has ended. The process tests wait on the handle before they
 * expect a final exit code, because the code stays STILL_ACTIVE until the reaper thread has marked
 * the child ended.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/dbghelp.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/libloaderapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Both handles refer to the same child object, yet each is its own table entry and is closed
// separately.
DWORD RunToEnd(const std::vector<std::wstring>& arguments) {
  PROCESS_INFORMATION started{};
  EXPECT_TRUE(create_process_with_arguments(L"/bin/sh", arguments, &started));
  EXPECT_EQ(WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &code));
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return code;
}

TEST(ProcessCreation, ArgumentsArriveOneByOneWithTheirExitCode) {
  const std::string record = test::sandbox_path("argv");
  const std::wstring wide_record(record.begin(), record.end());
  // With sh -c, the first argument after the script becomes $0, here the record path, and the rest
  // become "$@". printf repeats its format for each of them, so three arguments give three lines,
  // the last one blank for the empty string.
  const std::vector<std::wstring> arguments{
      L"-c", L"printf '%s\\n' \"$@\" > \"$0\"; exit 42", wide_record, L"ends in \\", L"\"quoted\" and 'single'", L""};
  EXPECT_EQ(RunToEnd(arguments), 42u);
  EXPECT_EQ(ReadAll(record), "ends in \\\n\"quoted\" and 'single'\n\n");
}

TEST(ProcessCreation, MissingProgramAndTermination) {
  PROCESS_INFORMATION started{};
  const std::string absent = test::sandbox_path("absent");
  EXPECT_FALSE(create_process_with_arguments(std::wstring(absent.begin(), absent.end()), {}, &started));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // exec: the process terminated below is the sleeper itself, so no orphan keeps the test's
  // output pipe (and the test runner) waiting for a minute.
  ASSERT_TRUE(create_process_with_arguments(L"/bin/sh", {L"-c", L"exec sleep 60"}, &started));
  EXPECT_EQ(WaitForSingleObject(started.hProcess, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // SIGKILL alone would be reported as 128 + 9 = 137; the 7 given here is stored first and the
  // reaper does not overwrite it.
  EXPECT_TRUE(TerminateProcess(started.hProcess, 7));
  EXPECT_EQ(WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
}

TEST(ContextRecord, CapturedRegistersArePlausible) {
  CONTEXT context{};
  RtlCaptureContext(&context);
  const auto here = reinterpret_cast<DWORD64>(__builtin_frame_address(0));
  EXPECT_EQ(context.ContextFlags & CONTEXT_CONTROL, CONTEXT_CONTROL);
  // The stack grows downwards, so the captured pointer lies below this frame's address, and within
  // 64 KiB of it.
  EXPECT_LT(context.Rsp, here);
  EXPECT_GT(context.Rsp + (1 << 16), here);
  EXPECT_NE(context.Rip, 0u);
}

TEST(DumpLibrary, FoundInTheSystemFolderOnly) {
  wchar_t system[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  HMODULE library = LoadLibraryW((std::wstring(system, length) + L"\\dbghelp.dll").c_str());
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(library, "MiniDumpWriteDump")),
            reinterpret_cast<void*>(&MiniDumpWriteDump));
  // The bare name must yield the same handle as the full system path, while another folder is
  // refused.
  EXPECT_EQ(LoadLibraryW(L"dbghelp.dll"), library);
  EXPECT_EQ(LoadLibraryW(L"/elsewhere/dbghelp.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  MINIDUMP_CALLBACK_INFORMATION callback{};
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), nullptr, MiniDumpNormal, nullptr, nullptr,
                                 &callback));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qel::platform
