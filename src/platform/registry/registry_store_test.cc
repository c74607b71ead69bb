#include "platform/registry/registry_store.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/hardware_description.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "sandbox.h"

namespace qel::platform::detail::registry {
namespace {

// Folding answers ASCII by itself and asks the locale for the rest: every character, and values
// that are no characters, fold as the locale's mappings (upper, then lower) fold them.
TEST(RegistryFolding, EveryCharacterFoldsAsTheLocaleMapsIt) {
  const locale_t unicode_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(unicode_locale, static_cast<locale_t>(nullptr));
  std::wstring all;
  for (std::uint32_t c = 1; c < 0x30000; ++c) all.push_back(static_cast<wchar_t>(c));
  for (std::uint32_t c : {0xD800u, 0xDFFFu, 0x10FFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
    all.push_back(static_cast<wchar_t>(c));
  const std::wstring folded = fold_case(all);
  ASSERT_EQ(folded.size(), all.size());
  int differences = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto expected =
        static_cast<wchar_t>(::towlower_l(::towupper_l(static_cast<wint_t>(all[i]), unicode_locale), unicode_locale));
    if (folded[i] != expected && ++differences <= 5)
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(all[i]) << " folds to "
                    << static_cast<std::uint32_t>(folded[i]) << ", the locale says "
                    << static_cast<std::uint32_t>(expected);
  }
  EXPECT_EQ(differences, 0);
  EXPECT_EQ(fold_case(L"SOFTWARE\\Qel\\\u00C4\u03A3"), L"software\\qel\\\u00E4\u03C3");
  ::freelocale(unicode_locale);
}

namespace p = qel::platform;

bool StoresExist() {
  return std::filesystem::exists(test::sandbox_path("var/lib/qel")) ||
         std::filesystem::exists(test::sandbox_path("run/qel/registry"));
}

DWORD SubKeys(p::HKEY key) {
  DWORD count = 99;
  EXPECT_EQ(p::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
            0);
  return count;
}

// No store yet, on a machine where no process wrote one: every read answers as an empty hive
// would, and none makes a store, its folders or the keys the predefined keys stand for.
TEST(RegistryStore, ReadsWithoutAStoreAnswerAsAnEmptyHiveAndMakeNothing) {
  ASSERT_FALSE(StoresExist());
  wchar_t name[256];
  DWORD size = 256;
  for (p::HKEY root : {p::HKEY_LOCAL_MACHINE, p::HKEY_CLASSES_ROOT, p::HKEY_CURRENT_CONFIG, p::HKEY_USERS}) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(root));
    p::HKEY key = nullptr;
    EXPECT_EQ(p::RegOpenKeyExW(root, L"SOFTWARE\\Missing", 0, p::KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(p::RegQueryValueExW(root, L"Value", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    size = 256;
    EXPECT_EQ(p::RegEnumValueW(root, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    if (root != p::HKEY_LOCAL_MACHINE) {  // the machine's root lists HARDWARE, written on demand
      size = 256;
      EXPECT_EQ(p::RegEnumKeyExW(root, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
      EXPECT_EQ(SubKeys(root), 0u);
    }
    EXPECT_EQ(p::RegDeleteValueW(root, L"Value"), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(p::RegDeleteTreeW(p::HKEY_CLASSES_ROOT, nullptr), ERROR_SUCCESS);
  EXPECT_FALSE(StoresExist());
}

// The first write makes the store, and through a predefined key the key it stands for:
// persistent, whatever is made below it.
TEST(RegistryStore, TheFirstWriteMakesTheStoreAndTheKeyOfAPredefinedKey) {
  p::HKEY kind = p::testing::create_key(p::HKEY_CLASSES_ROOT, L"Kind", p::REG_OPTION_VOLATILE);
  p::RegCloseKey(kind);
  EXPECT_TRUE(std::filesystem::exists(test::sandbox_path("var/lib/qel/registry/machine.db")));
  p::HKEY classes = p::testing::open_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes");
  p::RegCloseKey(p::testing::create_key(classes, L"Persistent"));
  EXPECT_EQ(SubKeys(classes), 2u);
  p::RegCloseKey(classes);
  p::testing::set_dword(p::HKEY_CURRENT_CONFIG, L"Profile", 3);
  p::HKEY current = p::testing::open_key(p::HKEY_LOCAL_MACHINE,
                                         L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current", p::KEY_READ);
  EXPECT_EQ(p::testing::query_bytes(current, L"Profile"), std::string("\x03\0\0\0", 4));
  p::RegCloseKey(current);
}

// A handle of its own to HKEY_CLASSES_ROOT (opened with no subkey) reads what is written
// through it.
TEST(RegistryStore, AHandleOfAPredefinedKeyReadsWhatIsWrittenThroughIt) {
  p::HKEY classes = nullptr;
  ASSERT_EQ(p::RegOpenKeyExW(p::HKEY_CLASSES_ROOT, nullptr, 0, p::KEY_ALL_ACCESS, &classes), ERROR_SUCCESS);
  p::testing::set_dword(classes, L"Value", 9);
  EXPECT_EQ(p::testing::query_bytes(classes, L"Value"), std::string("\x09\0\0\0", 4));
  p::RegCloseKey(classes);
}

// A reader that found no store sees the store another process makes afterwards.
TEST(RegistryStore, AStoreThatAnotherProcessMakesLaterIsRead) {
  p::HKEY key = nullptr;
  EXPECT_EQ(p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Later", 0, p::KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  int status = -1;
  p::testing::regtool("set 'HKLM\\SOFTWARE\\Later' Value REG_DWORD 5", &status);
  ASSERT_EQ(status, 0);
  key = p::testing::open_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Later", p::KEY_READ);
  EXPECT_EQ(p::testing::query_bytes(key, L"Value"), std::string("\x05\0\0\0", 4));
  p::RegCloseKey(key);
}

// An ordinary account on a machine where no store was made yet (it may not make the folders
// under the root's data folder): its reads find nothing, as an empty store would answer, where
// making the store failed every call with "access denied".
TEST(RegistryStore, AnOrdinaryAccountWithoutAStoreReadsNothingFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  // Open to all, as the data folder of a machine is.
  std::filesystem::permissions(test::sandbox_root(), std::filesystem::perms(0755));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    p::HKEY key = nullptr;
    const LSTATUS status = p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel", 0, p::KEY_READ, &key);
    ::_exit(status == ERROR_FILE_NOT_FOUND ? 0 : 10 + static_cast<int>(status % 100));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(StoresExist());
}

}  // namespace
}  // namespace qel::platform::detail::registry
