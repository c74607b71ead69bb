/*
 * Checks how folder paths are resolved, first by the shell call, then by environment variables and
 * the machine's registry once that call is made to fail, and how NT device paths become ordinary
 * ones. Expected values come from the sandbox root, from /proc or from variables set for one
 * scope. The steps of the fallback test build on each other: the registry values are written after
 * the checks that need them missing.
 */
#include "root/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/processthreadsapi.h"
#include "platform/psapi.h"
#include "platform/shlobj.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/registry.h"
#include "root/text.h"
#include "expect_error.h"
#include "sandbox.h"

namespace qel::files {
namespace {

namespace p = qel::platform;

using qel::test::error_of;

// Sets a variable, or removes it when the value is null, and puts the earlier state back on
// destruction.
class variable_scope {
 public:
  variable_scope(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Kept apart from the text, so that a variable that was set but empty is restored as empty and
    // not removed.
    had_ = old != nullptr;
    // The text is copied before the change below, since setenv may invalidate the pointer getenv
    // returned.
    if (had_) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~variable_scope() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the tests pass literals.
  const char* name_;
  bool had_;
  std::string old_;
};

void set_machine_string(const std::wstring& subkey, const wchar_t* name, std::wstring_view value) {
  // The terminator is part of the stored size: "/reg/pf" has 7 characters, so 8 units of two bytes
  // make 16 bytes.
  const std::string data = root::to_utf16le(std::wstring(value) + L'\0');
  registry::set_value(registry::key_location(p::HKEY_LOCAL_MACHINE, subkey), name, data.data(),
                      static_cast<std::uint32_t>(data.size()), p::REG_SZ);
}

TEST(ModulePath, IsTheRunningExecutable) {
  // The command's output ends in a newline, which is why one is added to the path before
  // comparing.
  const std::string expected = qel::test::run_command("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  EXPECT_EQ(root::to_narrow(get_module_path()) + "\n", expected);
}

TEST(KnownFolders, FromTheShell) {
  const std::string root = qel::test::sandbox_root();
  EXPECT_EQ(root::to_narrow(get_known_folder(p::CSIDL_WINDOWS)), root + "/var/lib/qel/windows");
  EXPECT_EQ(root::to_narrow(get_known_folder(p::CSIDL_COMMON_APPDATA | p::CSIDL_FLAG_CREATE)), root + "/var/lib");
  // An unsupported folder number is an error of its own, and the message shows it in decimal.
  const auto e = error_of([] { get_known_folder(0x05); });
  EXPECT_EQ(e.code(), p::E_INVALIDARG);
  EXPECT_STREQ(e.what(), "Unable to retrieve a path of the known folder (5)!");
}

TEST(KnownFolders, FallbacksWhenTheShellFails) {
  const std::string root = qel::test::sandbox_root();
  p::testing::failure_scope scope;
  // The count of -1 keeps the failure in force for the whole test; the last check still sees it.
  p::testing::inject_failure("SHGetFolderPathW", p::ERROR_ACCESS_DENIED, -1);
  EXPECT_EQ(root::to_narrow(get_known_folder(p::CSIDL_WINDOWS)), root + "/var/lib/qel/windows");
  EXPECT_EQ(root::to_narrow(get_known_folder(p::CSIDL_SYSTEM | p::CSIDL_FLAG_CREATE)), root + "/var/lib/qel/windows/system32");
  {
    variable_scope program_files("ProgramFiles", "/pf");
    variable_scope common("CommonProgramFiles", "/pf/common");
    EXPECT_EQ(get_known_folder(p::CSIDL_PROGRAM_FILES), L"/pf");
    EXPECT_EQ(get_known_folder(p::CSIDL_PROGRAM_FILES_COMMON), L"/pf/common");
  }
  {
    variable_scope appdata("APPDATA", "/home/u/roaming");
    variable_scope local("LOCALAPPDATA", "/home/u/local");
    EXPECT_EQ(get_known_folder(p::CSIDL_APPDATA), L"/home/u/roaming");
    EXPECT_EQ(get_known_folder(p::CSIDL_LOCAL_APPDATA), L"/home/u/local");
  }
  // This scope and the one for ProgramFiles below last to the end of the test, so the later
  // look-ups find neither variable.
  variable_scope appdata("APPDATA", nullptr);
  const auto unset = error_of([] { get_known_folder(p::CSIDL_APPDATA | p::CSIDL_FLAG_CREATE); });
  EXPECT_EQ(unset.code(), 3);
  // The message carries the number as passed, flag included: 0x8000 + 0x1A is 32768 + 26 = 32794.
  EXPECT_STREQ(unset.what(), "Unable to retrieve a path of the known folder (32794)!");
  variable_scope program_files("ProgramFiles", nullptr);
  // Without the variable the machine's registry value is asked, which reads as missing here.
  EXPECT_EQ(error_of([] { get_known_folder(p::CSIDL_PROGRAM_FILES); }).code(), 2);
  EXPECT_EQ(error_of([] { get_known_folder(p::CSIDL_COMMON_APPDATA); }).code(), 2);
  // Once the machine's registry holds the values, they are the answers.
  const std::wstring current_version = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  set_machine_string(current_version, L"ProgramFilesDir", L"/reg/pf");
  set_machine_string(current_version + L"\\Explorer\\Shell Folders", L"Common AppData", L"/reg/data");
  EXPECT_EQ(get_known_folder(p::CSIDL_PROGRAM_FILES), L"/reg/pf");
  EXPECT_EQ(get_known_folder(p::CSIDL_COMMON_APPDATA), L"/reg/data");
  // No fallback answers for this folder, so the shell's own failure comes through, as an HRESULT
  // made from the injected Win32 code.
  const auto other = error_of([] { get_known_folder(p::CSIDL_PROFILE); });
  EXPECT_EQ(other.code(), p::HRESULT_FROM_WIN32(p::ERROR_ACCESS_DENIED));
}

TEST(KnownFolders, ExpandVariableErrors) {
  // The temporary string lives to the end of this statement, which is enough because setenv copies
  // the value.
  variable_scope longer("QEL_TEST_LONG", std::string(300, 'x').c_str());
  // The 300 characters are reported as too much data (234) and not returned cut short.
  EXPECT_EQ(error_of([] { expand_known_folder_variable(L"%QEL_TEST_LONG%", 0x1A); }).code(), 234);
  variable_scope shortish("QEL_TEST_SHORT", "/x");
  EXPECT_EQ(expand_known_folder_variable(L"%QEL_TEST_SHORT%", 0x1A), L"/x");
}

TEST(NtPaths, DeviceFormsBecomeOrdinaryPaths) {
  const std::wstring windows = get_known_folder(p::CSIDL_WINDOWS);
  // Only the prefix is replaced and the rest is kept as it is, so the SystemRoot case mixes both
  // kinds of slash. Text without a known prefix comes back unchanged.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\\Device\\Mup\\server\\share\\file", L"\\\\server\\share\\file"},
      {L"\\device\\mup\\server\\share", L"\\device\\mup\\server\\share"},  // replaced in exact case only
      {L"\\Device\\LanmanRedirector\\srv\\s\\f", L"\\\\srv\\s\\f"},
      {L"\\SystemRoot\\System32\\x", windows + L"/System32\\x"},
      {L"WSL Process", L"WSL Process"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(root::to_narrow(in));
    EXPECT_EQ(nt_path_to_dos_path(in), out);
  }
  // An empty path is an invalid parameter (87), not an empty answer.
  EXPECT_EQ(error_of([] { nt_path_to_dos_path(L""); }).code(), 87);
  const auto e = error_of([] { nt_path_to_dos_path(L"\\Device\\HarddiskVolume9\\x"); });
  EXPECT_EQ(e.code(), 3);
  EXPECT_STREQ(e.what(), "Unable to convert NT path '\\Device\\HarddiskVolume9\\x' to a volume GUID path!");
}

TEST(NtPaths, VolumeRouteGivesTheNativePath) {
  // The device form of this test program, as the kernel's mapping names it, converts back.
  wchar_t device[4096];
  // Any address in the program's own code would do: the file mapped there is the running
  // executable.
  auto* address = reinterpret_cast<void*>(&nt_path_to_dos_path);
  const p::DWORD length = p::K32GetMappedFileNameW(p::GetCurrentProcess(), address, device, 4096);
  ASSERT_GT(length, 0u);
  const std::string expected = qel::test::run_command("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  EXPECT_EQ(root::to_narrow(nt_path_to_dos_path(std::wstring(device, length))) + "\n", expected);
  const std::wstring guid_form = nt_path_to_volume_guid_path(std::wstring(device, length));
  EXPECT_TRUE(guid_form.starts_with(L"\\\\?\\Volume{")) << root::to_narrow(guid_form);
  // Taking the two steps one by one, device form to volume form to path, must end at the same
  // place as the single call above.
  EXPECT_EQ(root::to_narrow(volume_guid_path_to_dos_path(guid_form)) + "\n", expected);
}

TEST(FsRedirection, NothingToTurnOffOnLinux) {
  fs_redirection_auto guard(true);
  EXPECT_FALSE(guard.disabled());
}

}  // namespace
}  // namespace qel::files
