/*
 * Checks the native registry calls against keys made with the Win32 functions, which shows that
 * both share one set of handles and hives. Names are read with NtQueryKey and opened again with
 * NtOpenKey; the other tests cover short buffers, deletion while handles are open, and injected
 * statuses. Two helpers hide the binary layouts of the name record and the object attributes.
 */
#include "platform/ntregapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/testing/fault_injection.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "platform/testing/winreg_test_support.h"

namespace qel::platform {
namespace {

using testing::create_key;

// The name NtQueryKey reports, decoded.
std::wstring native_name(HANDLE key) {
  unsigned char buffer[512] = {};
  ULONG length = 0;
  EXPECT_EQ(NtQueryKey(key, KeyNameInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
  ULONG bytes = 0;
  std::memcpy(&bytes, buffer, 4);
  // The reported size is the 4-byte length field plus the name, with no terminator.
  EXPECT_EQ(length, 4 + bytes);
  std::u16string units(bytes / 2, u'\0');
  std::memcpy(units.data(), buffer + 4, bytes);
  return unicode::utf16_to_wide(units);
}

NTSTATUS open_native(const std::u16string& name, ACCESS_MASK access, HANDLE* key) {
  // UNICODE_STRING needs a writable pointer, and the copy must live until NtOpenKey returns. Its
  // lengths are in bytes, hence the doubling.
  std::u16string copy = name;
  UNICODE_STRING text{static_cast<USHORT>(copy.size() * 2), static_cast<USHORT>(copy.size() * 2), copy.data()};
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  return NtOpenKey(key, access, &attributes);
}

TEST(NtRegistry, NativeNamesOfEachHive) {
  struct row {
    HKEY root;
    std::wstring prefix;
  };
  // The current user's hive is named by a SID that ends in the effective uid, so the expected
  // prefix is built at run time.
  const std::wstring user = L"\\REGISTRY\\USER\\S-1-22-1-" + std::to_wstring(::geteuid());
  for (const row& r :
       {row{HKEY_LOCAL_MACHINE, L"\\REGISTRY\\MACHINE"}, row{HKEY_USERS, L"\\REGISTRY\\USER"},
        row{HKEY_CURRENT_USER, user}, row{HKEY_CLASSES_ROOT, L"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"}}) {
    SCOPED_TRACE(unicode::wide_to_utf8(r.prefix));
    // The accented letter checks that names survive the conversion between wide strings and
    // UTF-16.
    HKEY key = create_key(r.root, L"Native\\K\u00E9y");
    const std::wstring name = native_name(key);
    EXPECT_EQ(name, r.prefix + L"\\Native\\K\u00E9y");
    HANDLE again = nullptr;
    // The reported name must open the same key again, so it is a full path and not just a label.
    ASSERT_EQ(open_native(unicode::wide_to_utf16(name), KEY_READ, &again), STATUS_SUCCESS);
    EXPECT_EQ(native_name(again), name);
    EXPECT_EQ(NtClose(again), STATUS_SUCCESS);
    RegCloseKey(key);
  }
}

TEST(NtRegistry, QueryKeyWithShortBuffers) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Short");
  // The name has 32 characters, so 4 + 64 = 68 bytes are needed.
  const ULONG needed = 4 + static_cast<ULONG>(std::wstring(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Short").size() * 2);
  unsigned char buffer[16] = {};
  ULONG length = 0;
  // Two bytes cannot hold even the length field, so this is too small rather than an overflow, yet
  // the needed size is still given.
  EXPECT_EQ(NtQueryKey(key, KeyNameInformation, buffer, 2, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, needed);
  // Sixteen bytes leave room for 12 bytes of name, the six characters compared below.
  EXPECT_EQ(NtQueryKey(key, KeyNameInformation, buffer, sizeof buffer, &length), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(length, needed);
  EXPECT_EQ(std::memcmp(buffer + 4, u"\\REGIS", 12), 0);
  EXPECT_EQ(NtQueryKey(key, KeyBasicInformation, buffer, sizeof buffer, &length), STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(NtQueryKey(key, static_cast<KEY_INFORMATION_CLASS>(99), buffer, sizeof buffer, &length),
            STATUS_INVALID_INFO_CLASS);
  RegCloseKey(key);
}

TEST(NtRegistry, DeleteKeyNeedsDeleteRightAndNoSubkeys) {
  HKEY parent = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del");
  RegCloseKey(create_key(parent, L"Child"));
  HANDLE reader = nullptr;
  // The lower-case name finds the key created in mixed case: both the hive root and the path
  // ignore case.
  ASSERT_EQ(open_native(u"\\registry\\machine\\software\\del", KEY_READ, &reader), STATUS_SUCCESS);
  EXPECT_EQ(NtDeleteKey(reader), STATUS_ACCESS_DENIED);
  HANDLE deleter = nullptr;
  ASSERT_EQ(open_native(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Del", DELETE, &deleter), STATUS_SUCCESS);
  // The right is there this time, but the subkey Child still blocks the deletion.
  EXPECT_EQ(NtDeleteKey(deleter), STATUS_CANNOT_DELETE);
  // A null subkey name empties the key but keeps it, so the next deletion can succeed.
  ASSERT_EQ(RegDeleteTreeW(parent, nullptr), 0);
  EXPECT_EQ(NtDeleteKey(deleter), STATUS_SUCCESS);
  // The handle itself stays valid after the deletion, so the answer is a deleted key and not an
  // invalid handle.
  EXPECT_EQ(NtDeleteKey(deleter), STATUS_KEY_DELETED);
  ULONG length = 0;
  unsigned char buffer[64];
  EXPECT_EQ(NtQueryKey(reader, KeyNameInformation, buffer, sizeof buffer, &length), STATUS_KEY_DELETED);
  // The Win32 side sees the deletion too, through a handle opened before it.
  EXPECT_EQ(RegSetValueExW(parent, L"x", 0, REG_NONE, nullptr, 0), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  HANDLE missing = nullptr;
  // A missing key under a known root and a name outside all hive roots give different statuses.
  EXPECT_EQ(open_native(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Del", KEY_READ, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open_native(u"\\Device\\Harddisk0", KEY_READ, &missing), STATUS_OBJECT_PATH_SYNTAX_BAD);
  for (HANDLE h : {reader, deleter}) EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
  // The loop has closed this handle already, so a second close must fail.
  EXPECT_EQ(NtClose(reader), STATUS_INVALID_HANDLE);
  RegCloseKey(parent);
}

TEST(NtRegistry, InjectedStatusesAreReturnedAsGiven) {
  testing::failure_scope faults;
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Injected");
  testing::inject_failure("NtQueryKey", static_cast<DWORD>(STATUS_ACCESS_DENIED));
  ULONG length = 0;
  unsigned char buffer[128];
  EXPECT_EQ(NtQueryKey(key, KeyNameInformation, buffer, sizeof buffer, &length), STATUS_ACCESS_DENIED);
  // An injected failure is used up by one call, so the same query now succeeds.
  EXPECT_EQ(NtQueryKey(key, KeyNameInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
}  // namespace qel::platform
