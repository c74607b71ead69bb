#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/winerror.h"

// Exported by this test executable, as the settings service's probe export is by its executable.
extern "C" int qel_libloader_test_export() { return 7; }

namespace qel::platform {
namespace {

void function_of_this_executable() {}

constexpr DWORD kFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;

TEST(ModuleFromAddress, FindsTheModuleThatContainsTheAddress) {
  HMODULE executable = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(kFromAddress, reinterpret_cast<LPCWSTR>(&function_of_this_executable), &executable));
  EXPECT_EQ(executable, GetModuleHandleW(nullptr));

  // An address taken from the C library itself (sanitizers interpose many of its functions).
  const HMODULE loaded_c_library = GetModuleHandleW(L"libc.so.6");
  const auto inside_c_library = reinterpret_cast<LPCWSTR>(GetProcAddress(loaded_c_library, "getpid"));
  HMODULE c_library = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(kFromAddress, inside_c_library, &c_library));
  EXPECT_EQ(c_library, loaded_c_library);
  EXPECT_NE(c_library, executable);

  HMODULE by_handle = nullptr;  // a handle names its own module
  ASSERT_TRUE(GetModuleHandleExW(kFromAddress, reinterpret_cast<LPCWSTR>(c_library), &by_handle));
  EXPECT_EQ(by_handle, c_library);
}

// A name looked up in the main executable is found only when the executable defines it, never
// in a library the process has loaded.
TEST(ProcAddress, MainExecutableAnswersOnlyItsOwnSymbols) {
  const HMODULE executable = GetModuleHandleW(nullptr);
  ASSERT_NE(executable, nullptr);
  EXPECT_EQ(GetProcAddress(executable, "qel_libloader_test_export"),
            reinterpret_cast<FARPROC>(&qel_libloader_test_export));
  for (const char* library_symbol : {"gnu_get_libc_version", "dlopen", "IsRunningInsideBexalService"}) {
    SCOPED_TRACE(library_symbol);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(executable, library_symbol), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  // A library's own handle still answers its own symbols.
  EXPECT_NE(GetProcAddress(GetModuleHandleW(L"libc.so.6"), "gnu_get_libc_version"), nullptr);
}

TEST(ModuleFromAddress, RaisedCountIsDroppedWithFreeLibrary) {
  HMODULE pinned = nullptr;
  const auto inside_c_library = reinterpret_cast<LPCWSTR>(GetProcAddress(GetModuleHandleW(L"libc.so.6"), "getpid"));
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, inside_c_library, &pinned));
  EXPECT_EQ(pinned, GetModuleHandleW(L"libc.so.6"));
  EXPECT_TRUE(FreeLibrary(pinned));
  EXPECT_TRUE(FreeLibrary(GetModuleHandleW(nullptr)));
}

TEST(ModuleFromAddress, ErrorsForNoModuleAndBadFlags) {
  struct case_t {
    const char* what;
    DWORD flags;
    const void* address;
    DWORD error;
  };
  const case_t cases[] = {
      {"address in no module", kFromAddress, reinterpret_cast<const void*>(0x10), ERROR_MOD_NOT_FOUND},
      {"unknown flag", kFromAddress | 0x100, reinterpret_cast<const void*>(&function_of_this_executable),
       ERROR_INVALID_PARAMETER},
      {"pin and unchanged count", kFromAddress | GET_MODULE_HANDLE_EX_FLAG_PIN,
       reinterpret_cast<const void*>(&function_of_this_executable), ERROR_INVALID_PARAMETER},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    HMODULE module = reinterpret_cast<HMODULE>(0x1);
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(c.flags, static_cast<LPCWSTR>(c.address), &module));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(ModuleFileName, MainExecutableAndTruncation) {
  const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
  char name[4096];
  EXPECT_EQ(GetModuleFileNameA(nullptr, name, sizeof(name)), expected.size());
  EXPECT_EQ(name, expected);
  EXPECT_EQ(GetModuleFileNameA(GetModuleHandleW(nullptr), name, sizeof(name)), expected.size());

  char small[8];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), sizeof(small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), expected.substr(0, 7));

  HMODULE c_library = GetModuleHandleW(L"libc.so.6");
  ASSERT_GT(GetModuleFileNameA(c_library, name, sizeof(name)), 0u);
  EXPECT_NE(std::strstr(name, "libc.so.6"), nullptr) << name;
}

}  // namespace
}  // namespace qel::platform
