#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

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
// in a library the process has loaded. (The sanitizer runtime that clang links into the
// executable defines some C library functions itself, dlopen among them: those are its own.)
TEST(ProcAddress, MainExecutableAnswersOnlyItsOwnSymbols) {
  const HMODULE executable = GetModuleHandleW(nullptr);
  ASSERT_NE(executable, nullptr);
  EXPECT_EQ(GetProcAddress(executable, "qel_libloader_test_export"),
            reinterpret_cast<FARPROC>(&qel_libloader_test_export));
  for (const char* library_symbol : {"gnu_get_libc_version", "dlsym", "IsRunningInsideBexalService"}) {
    SCOPED_TRACE(library_symbol);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(executable, library_symbol), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  // A library's own handle still answers its own symbols.
  EXPECT_NE(GetProcAddress(GetModuleHandleW(L"libc.so.6"), "gnu_get_libc_version"), nullptr);
}

// The loader's own answer for an address: the object dladdr names, found through the symbols.
HMODULE module_by_symbols(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return nullptr;
  return reinterpret_cast<HMODULE>(map);
}

HMODULE module_from_address(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(kFromAddress, static_cast<LPCWSTR>(address), &module)) return nullptr;
  return module;
}

struct address_case {
  std::string what;
  const void* address;
};

// The first and last byte of every loaded segment of every loaded object, and the bytes just
// outside them.
std::vector<address_case> segment_edges() {
  std::vector<address_case> cases;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& cases = *static_cast<std::vector<address_case>*>(data);
        const std::string object = *info->dlpi_name != '\0' ? info->dlpi_name : "the executable";
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || segment.p_memsz == 0) continue;
          const char* first = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
          const std::string which = object + ", segment " + std::to_string(i);
          cases.push_back({which + ": first byte", first});
          cases.push_back({which + ": last byte", first + segment.p_memsz - 1});
          cases.push_back({which + ": byte before", first - 1});
          cases.push_back({which + ": byte after", first + segment.p_memsz});
        }
        return 0;
      },
      &cases);
  return cases;
}

// The module of an address comes from the loaded objects' address ranges; the answer is the one
// the loader's symbol search gives, for the executable, every shared library (one loaded at run
// time included) and addresses outside every object.
TEST(ModuleFromAddress, SameModuleAsTheLoadersSymbolSearch) {
  const HMODULE fixture = LoadLibraryW(unicode::utf8_to_wide(QEL_STRING_TABLE_FIXTURE).c_str());
  ASSERT_NE(fixture, nullptr);
  static const int data_of_this_executable = 7;
  const int on_the_stack = 0;
  const std::unique_ptr<char[]> on_the_heap(new char[64]);
  const std::size_t mapping_size = 1 << 20;
  void* const anonymous_mapping = ::mmap(nullptr, mapping_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anonymous_mapping, MAP_FAILED);
  const HMODULE executable = GetModuleHandleW(nullptr);
  const HMODULE c_library = GetModuleHandleW(L"libc.so.6");
  const struct {
    const char* what;
    const void* address;
    HMODULE expected;
  } named[] = {
      {"function of the executable", reinterpret_cast<const void*>(&function_of_this_executable), executable},
      {"constant of the executable", &data_of_this_executable, executable},
      {"function of the C library", reinterpret_cast<const void*>(GetProcAddress(c_library, "getpid")), c_library},
      {"text of the C library", ::gnu_get_libc_version(), c_library},
      {"the fixture module's image", reinterpret_cast<link_map*>(fixture)->l_ld, fixture},
      {"the stack", &on_the_stack, nullptr},
      {"the heap", on_the_heap.get(), nullptr},
      {"an anonymous mapping", anonymous_mapping, nullptr},
      {"page zero", reinterpret_cast<const void*>(0x10), nullptr},
      {"the top of the address space", reinterpret_cast<const void*>(~std::uintptr_t{0} - 15), nullptr},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(module_from_address(c.address), c.expected);
    EXPECT_EQ(module_by_symbols(c.address), c.expected);
  }
  std::vector<address_case> cases = segment_edges();
  if (const auto vdso = ::getauxval(AT_SYSINFO_EHDR))
    cases.push_back({"the vDSO", reinterpret_cast<const void*>(vdso)});
  ASSERT_GT(cases.size(), 20u);
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(module_from_address(c.address), module_by_symbols(c.address));
  }
  ::munmap(anonymous_mapping, mapping_size);
  EXPECT_TRUE(FreeLibrary(fixture));
}

// A name without a folder is one of the loaded objects' file names, whatever folder the object
// was loaded from; no file of that name is looked for in the library folders.
TEST(ModuleByName, LoadedObjectsAreFoundByTheirFileName) {
  const std::string fixture_path = QEL_STRING_TABLE_FIXTURE;
  const std::wstring fixture_file = unicode::utf8_to_wide(std::filesystem::path(fixture_path).filename().string());
  EXPECT_EQ(GetModuleHandleW(fixture_file.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  const HMODULE fixture = LoadLibraryW(unicode::utf8_to_wide(fixture_path).c_str());
  ASSERT_NE(fixture, nullptr);

  void* const c_library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(c_library, nullptr);
  ::dlclose(c_library);
  // The file the loaded C++ library's name links to lies in a library folder, where dlopen
  // would find it and see that it is loaded; but no loaded object has that name.
  char c_plus_plus_name[4096] = {};
  ASSERT_GT(GetModuleFileNameA(GetModuleHandleW(L"libstdc++.so.6"), c_plus_plus_name, sizeof c_plus_plus_name), 0u);
  const std::wstring c_plus_plus_file =
      unicode::utf8_to_wide(std::filesystem::canonical(c_plus_plus_name).filename().string());
  ASSERT_NE(c_plus_plus_file, L"libstdc++.so.6");
  const struct {
    std::wstring name;
    HMODULE expected;
  } cases[] = {
      {L"libc.so.6", static_cast<HMODULE>(c_library)},
      {fixture_file, fixture},
      {unicode::utf8_to_wide(fixture_path), fixture},
      {L"verifier.dll", nullptr},
      {L"libc.so", nullptr},  // a file of the library folders, but no loaded object's name
      {c_plus_plus_file, nullptr},
      {L"c.so.6", nullptr},  // the end of a loaded object's name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(c.name));
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(c.name.c_str()), c.expected);
    if (c.expected == nullptr) {
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
  }
  EXPECT_TRUE(FreeLibrary(fixture));
  EXPECT_EQ(GetModuleHandleW(fixture_file.c_str()), nullptr);
}

// The lines of a trace that name `text`.
std::vector<std::string> lines_naming(const std::string& trace, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) lines.push_back(line);
  return lines;
}

// The look-up of a module that is not loaded touches no file: no library folder is searched for
// it (strace shows every system call that names a file).
TEST(ModuleByName, AnAbsentModuleIsLookedForInNoFolder) {
  if (test::in_traced_run()) {
    for (const wchar_t* name : {L"verifier.dll", L"tasks.dll", L"libqel-absent.so.1"})
      EXPECT_EQ(GetModuleHandleW(name), nullptr);
    return;
  }
  const std::string trace = test::run_this_test_traced("%file");
  ASSERT_FALSE(lines_naming(trace, "openat(").empty()) << "the trace shows the process's opens";
  for (const char* name : {"verifier.dll", "tasks.dll", "libqel-absent.so.1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lines_naming(trace, name), std::vector<std::string>{});
  }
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
