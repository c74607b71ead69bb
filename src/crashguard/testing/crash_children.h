// Whole-process crash cases: each runs in a child of its own (the hooks are process-wide and
// the first unhandled exception is dumped once per process). The child installs the crash
// guard the way the program does and reports through its exit status; the parent reads the
// dumps it left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crashguard/crash_guard_module.h"
#include "crashguard/exception_interception.h"
#include "env_scope.h"
#include "platform/errhandlingapi.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/testing/settings_double.h"

namespace qel::crashguard::testing {

// A write through a null pointer that reaches the processor (no sanitizer check before it).
__attribute__((noinline, no_sanitize("address", "undefined"))) inline void WriteThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

inline std::string DumpFolder() { return test::sandbox_path("dumps"); }

inline std::vector<std::string> DumpFiles() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(DumpFolder(), ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The crash guard of the program, installed through the process's module with the given
// flags, without a dumper (every dump is written in-process). Ends the child with 120 when the
// install does not answer "only internal dumping".
inline void InstallCrashGuard(std::uint32_t budget, bool service_account = false, std::uint32_t flags = 0x301) {
  static settings::testing::ScopedSettingsModule quiet(std::make_shared<settings::testing::SettingsDouble>());
  std::filesystem::create_directories(DumpFolder());
  std::filesystem::create_directories(test::sandbox_path("no-dumper"));
  const InstallResult result = GlobalModuleHolder::Get()->Install(
      root::to_wide(DumpFolder()), root::to_wide(test::sandbox_path("no-dumper")), flags, budget);
  if (result != install_result::InternalDumpingOnly) {
    std::fprintf(stderr, "install answered %u\n", result);
    std::_Exit(120);
  }
  detail::SetServiceAccountMark(service_account);
}

// An exception made by hand, as the pointers of an exception caught elsewhere.
struct HandMadeException {
  HandMadeException(platform::DWORD code, platform::DWORD64 rip, platform::DWORD64 rsp) {
    record.ExceptionCode = code;
    context.Rip = rip;
    context.Rsp = rsp;
  }
  HandMadeException(const HandMadeException&) = delete;
  HandMadeException& operator=(const HandMadeException&) = delete;
  platform::EXCEPTION_RECORD record{};
  platform::CONTEXT context{};
  platform::EXCEPTION_POINTERS pointers{&record, &context};
};

// Exits with the number of dump files, so that the parent sees it in the exit code.
[[noreturn]] inline void ExitWithDumpCount() { std::_Exit(static_cast<int>(DumpFiles().size())); }

// "unp", the two halves of the file time in decimal, "i" (written in-process): the kind that
// follows is returned for the caller to check.
inline std::string KindOfInProcessName(const std::string& name) {
  if (name.rfind("unp", 0) != 0) return name;
  std::size_t i = 3;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  if (i == 3 || i + 1 >= name.size() || name[i] != 'i' || name[i + 1] != '-') return name;
  return name.substr(i + 1);
}

inline std::string OnlyDump() {
  const std::vector<std::string> files = DumpFiles();
  if (files.size() != 1) return "files: " + std::to_string(files.size());
  return KindOfInProcessName(files[0]);
}

inline std::string OnlyDumpPath() {
  const std::vector<std::string> files = DumpFiles();
  return files.size() == 1 ? DumpFolder() + "/" + files[0] : std::string();
}

// The children are started afresh (not forked): a child runs the test's code up to its own
// case again, so what lies between cases must not fail there (no ASSERT on the parent's dumps).
// The sanitizer's own SEGV handler would end a child in its own way, and the alternate signal
// stacks it gives every thread would stand in for the layer's: the cases are about the system's.
class ChildProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asan_.append("ASAN_OPTIONS", ":handle_segv=0:handle_abort=0:use_sigaltstack=0");
  }
  test::env_scope asan_;
};

}  // namespace qel::crashguard::testing
