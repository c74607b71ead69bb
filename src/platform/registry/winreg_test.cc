/*
 * Checks the registry calls from within one process: the status codes, data and sizes they give
 * for keys, values, predefined roots, handle rights, volatile keys and deleted keys. The tests
 * create keys under paths of their own and often keep a handle open across a change to see what it
 * answers afterwards. names_of drives both enumerations, so the checks of order and spelling share
 * one loop. Where the API alone cannot set up or show a condition, a separate SQLite connection
 * holds the write lock, environment variables change the root or boot id, and the database files
 * are looked up on disk.
 */
#include "platform/winreg.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "env_scope.h"
#include "platform/fileapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using testing::create_key;
using testing::open_key;
using testing::query_bytes;
using testing::set_bytes;
using testing::set_dword;
using testing::utf16z;

// The names an enumeration gives, index by index until 259.
template <typename Enumerate>
std::vector<std::wstring> names_of(HKEY key, Enumerate enumerate) {
  std::vector<std::wstring> names;
  wchar_t name[256];
  // No bound of its own: the first status other than 0 ends the loop.
  for (DWORD i = 0;; ++i) {
    // Goes in as the room including the terminator and comes out as the length without it, so it
    // is set anew for each index; a short name would otherwise leave too little room for the next.
    DWORD size = 256;
    const LSTATUS status = enumerate(key, i, name, &size);
    if (status == ERROR_NO_MORE_ITEMS) return names;
    EXPECT_EQ(status, 0);
    // Another failure could repeat at every index and keep the loop going, so the listing stops
    // with the names found so far.
    if (status != 0) return names;
    names.emplace_back(name, size);
  }
}

// The lambda narrows the call to the four arguments names_of passes; the null ones ask for no
// class and no time.
std::vector<std::wstring> sub_keys_of(HKEY key) {
  return names_of(key, [](HKEY k, DWORD i, LPWSTR name, LPDWORD size) {
    return RegEnumKeyExW(k, i, name, size, nullptr, nullptr, nullptr, nullptr);
  });
}

std::vector<std::wstring> value_names_of(HKEY key) {
  return names_of(key, [](HKEY k, DWORD i, LPWSTR name, LPDWORD size) {
    return RegEnumValueW(k, i, name, size, nullptr, nullptr, nullptr, nullptr);
  });
}

// A process that starts while another one writes: opening a hive whose store exists needs no
// write lock, so it reads at once instead of waiting for the writer; nor does a key below
// HKEY_CLASSES_ROOT or HKEY_CURRENT_CONFIG, machine keys made on first use.
TEST(WinReg, OpeningAStoredHiveWaitsForNoWriter) {
  struct row {
    const char* root_name;
    HKEY root;
    const wchar_t* path;
  };
  const row rows[] = {{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel\\Held"},
                      {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT, L"Held"},
                      {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG, L"Held"}};
  // Created before the lock is taken, because creating a key writes to the store.
  for (const row& r : rows) RegCloseKey(create_key(r.root, r.path));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(qel::test::sandbox_path("var/lib/qel/registry/machine.db").c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything; other connections can
  // still read but not write.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    // Another root retires this process's connections, as if it had just started.
    const std::string root = ::getenv("QEL_ROOT");
    // The block bounds the changed root: the look-ups after it are meant for the first root, whose
    // database is locked.
    qel::test::env_scope other("QEL_ROOT", root + "/other");
    RegCloseKey(create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE"));
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.root_name);
    HKEY key = nullptr;
    // The writer's transaction is still open, so success shows that this path needed no write
    // lock.
    EXPECT_EQ(RegOpenKeyExW(r.root, r.path, 0, KEY_READ, &key), ERROR_SUCCESS);
    if (key != nullptr) RegCloseKey(key);
  }
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

TEST(WinReg, CreateReportsDispositionAndOpensAnyCase) {
  DWORD disposition = 0;
  HKEY created = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel\\Product", 0, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Another case and a trailing separator still name the same key, so the disposition is now
  // "opened".
  HKEY again = create_key(HKEY_LOCAL_MACHINE, L"software\\QEL\\product\\", 0, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  HKEY parent = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE");
  EXPECT_EQ(sub_keys_of(parent), std::vector<std::wstring>{L"Qel"});
  for (HKEY k : {created, again, parent}) EXPECT_EQ(RegCloseKey(k), 0);
  // A predefined root may be closed like any handle, while a number that was never handed out as
  // one gets status 6.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

TEST(WinReg, NamesCompareBySimpleCaseFoldingAndKeepFirstSpelling) {
  struct row {
    const wchar_t* created;
    const wchar_t* opened;
    bool same;
  };
  const row rows[] = {
      {L"Mixed", L"mIXED", true},
      {L"\u00C4\u00D6\u00DC", L"\u00E4\u00F6\u00FC", true},  // umlauts
      {L"\u03A3\u0391\u03A3", L"\u03C3\u03B1\u03C2", true},  // final sigma folds to sigma
      {L"\u212A", L"k", true},                               // Kelvin sign
      {L"\u0414\u043E\u043C", L"\u0434\u041E\u041C", true},  // Cyrillic
      {L"Stra\u00DFe", L"STRASSE", false},                   // full folding only
      {L"a", L"\u00E1", false},
  };
  HKEY base = create_key(HKEY_CURRENT_USER, L"Names");
  for (const row& r : rows) {
    SCOPED_TRACE(unicode::wide_to_utf8(r.created) + " / " + unicode::wide_to_utf8(r.opened));
    HKEY key = create_key(base, r.created);
    // The value carries the key's own name, so each row checks the folding of key names and of
    // value names.
    set_dword(key, r.created, 1);
    HKEY other = nullptr;
    EXPECT_EQ(RegOpenKeyExW(base, r.opened, 0, KEY_READ, &other) == 0, r.same);
    LSTATUS status = 0;
    query_bytes(key, r.opened, nullptr, &status);
    EXPECT_EQ(status == 0, r.same);
    if (other) RegCloseKey(other);
    RegCloseKey(key);
  }
  // A second create under another spelling keeps the first one.
  RegCloseKey(create_key(base, L"MIXED"));
  const auto names = sub_keys_of(base);
  ASSERT_FALSE(names.empty());
  // Enumeration follows creation order and "Mixed" came first, so a create that renamed the key
  // would show here as "MIXED".
  EXPECT_EQ(names.front(), L"Mixed");
  RegCloseKey(base);
}

TEST(WinReg, ValuesRoundTripAsStoredWithTheBufferContract) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Values");
  struct row {
    const wchar_t* name;
    DWORD type;
    std::string bytes;
  };
  // Text: five characters, a surrogate pair for the emoji and the terminator are 8 units, or 16
  // bytes. Multi: "a" and "b" take 4 bytes each with their terminators, and the closing terminator
  // makes 10.
  const row rows[] = {
      {L"Text", REG_SZ, utf16z(L"caf\u00E9 \U0001F600")},
      {L"Expand", REG_EXPAND_SZ, utf16z(L"%TEMP%\\x")},
      {L"Multi", REG_MULTI_SZ, utf16z(L"a") + utf16z(L"b") + std::string(2, '\0')},
      {L"Short", REG_DWORD, std::string("\x01\x02", 2)},  // kept at two bytes
      {L"Quad", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {L"Empty", REG_BINARY, std::string()},
      {nullptr, REG_SZ, utf16z(L"default")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name ? unicode::wide_to_utf8(r.name) : "(default)");
    ASSERT_EQ(set_bytes(key, r.name, r.type, r.bytes), 0);
    DWORD type = 0;
    EXPECT_EQ(query_bytes(key, r.name, &type), r.bytes);
    EXPECT_EQ(type, r.type);
  }
  // A buffer one byte short: 234 and the size needed.
  BYTE buffer[64];
  // Offers 15 bytes for the 16 stored; the failing call must write 16 back into size.
  DWORD size = static_cast<DWORD>(rows[0].bytes.size()) - 1;
  EXPECT_EQ(RegQueryValueExW(key, L"TEXT", nullptr, nullptr, buffer, &size), static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, rows[0].bytes.size());
  EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // 12 is one past REG_QWORD (11) and no type the call accepts.
  EXPECT_EQ(RegSetValueExW(key, L"Bad", 0, 12, buffer, 1), static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegDeleteValueW(key, L"quad"), 0);
  EXPECT_EQ(RegDeleteValueW(key, L"Quad"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);
}

TEST(WinReg, EnumerationKeepsCreationOrder) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Order");
  for (const wchar_t* name : {L"zeta", L"Alpha", L"mid"}) RegCloseKey(create_key(key, name));
  RegCloseKey(create_key(key, L"Volatile", REG_OPTION_VOLATILE));
  for (const wchar_t* name : {L"z", L"A", L"m"}) set_dword(key, name, 1);
  set_dword(key, L"Z", 2);  // an update keeps the value's place and spelling
  EXPECT_EQ(sub_keys_of(key), (std::vector<std::wstring>{L"zeta", L"Alpha", L"mid", L"Volatile"}));
  EXPECT_EQ(value_names_of(key), (std::vector<std::wstring>{L"z", L"A", L"m"}));

  wchar_t name[8];
  DWORD size = 4;  // "zeta" needs five with its terminator
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  // "z" needs two characters with its terminator, so room for one is too little.
  size = 1;
  DWORD data_size = 2;
  BYTE data[4];
  EXPECT_EQ(RegEnumValueW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  // Now the name fits and only the data does not: a DWORD needs 4 bytes, 2 are offered, and
  // data_size must come back as 4.
  size = 8;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &size, nullptr, nullptr, data, &data_size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(data_size, 4u);

  DWORD sub_keys = 0, max_sub_key = 0, values = 0, max_value_name = 0, max_value = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub_key, nullptr, &values, &max_value_name,
                             &max_value, nullptr, nullptr),
            0);
  // The count includes the volatile subkey, whose name "Volatile" is also the longest with 8
  // characters. Name lengths leave out the terminator; the largest value is a DWORD of 4 bytes.
  EXPECT_EQ(sub_keys, 4u);
  EXPECT_EQ(max_sub_key, 8u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_value_name, 1u);
  EXPECT_EQ(max_value, 4u);
  RegCloseKey(key);
}

TEST(WinReg, DeleteTreeWithAndWithoutSubkey) {
  // One call creates Tree, A and B. The handle belongs to B and stays open to see its deletion
  // from above.
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tree\\A\\B");
  set_dword(key, L"v", 1);
  HKEY tree = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tree");
  set_dword(tree, L"top", 1);
  RegCloseKey(create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Treehouse"));  // a sibling sharing the prefix

  // With no subkey named, the call empties the key but keeps it, so tree can still be listed while
  // the handle to B answers 1018.
  ASSERT_EQ(RegDeleteTreeW(tree, nullptr), 0);
  EXPECT_TRUE(sub_keys_of(tree).empty());
  EXPECT_TRUE(value_names_of(tree).empty());
  EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_DWORD, nullptr, 0), static_cast<LSTATUS>(ERROR_KEY_DELETED));

  // With a subkey named, that key goes too: its open handle now answers 1018, and a second delete
  // by path finds nothing and gives 2.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tree"), 0);
  EXPECT_EQ(RegQueryInfoKeyW(tree, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_KEY_DELETED));
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tree"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Deleting by the bare prefix "SOFTWARE\Tree" would have taken Treehouse along; only the key and
  // what lies below its separator may go.
  HKEY sibling = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Treehouse");
  RegCloseKey(sibling);
  RegCloseKey(tree);
  RegCloseKey(key);
}

TEST(WinReg, DeletedKeyAnswers1018EvenWhenCreatedAgain) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone");
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone"), 0);
  // The path exists again, but the old handle belongs to the deleted key and not to the path, so
  // the calls through it must still answer 1018.
  RegCloseKey(create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone"));
  const auto deleted = static_cast<LSTATUS>(ERROR_KEY_DELETED);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"x", nullptr, nullptr, nullptr, &size), deleted);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(key, L"child", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), deleted);
  // A null path names the handle's own key, so this fails as well.
  EXPECT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_READ, &child), deleted);
  EXPECT_EQ(RegCloseKey(key), 0);
}

TEST(WinReg, VolatileKeys) {
  HKEY vol = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Run\\Session", REG_OPTION_VOLATILE);
  HKEY child = nullptr;
  // A persistent child would outlive its volatile parent at the next boot, so it is refused.
  EXPECT_EQ(RegCreateKeyExW(vol, L"Persistent", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
            static_cast<LSTATUS>(ERROR_CHILD_MUST_BE_VOLATILE));
  RegCloseKey(create_key(vol, L"AlsoVolatile", REG_OPTION_VOLATILE));
  set_dword(vol, L"pid", 42);
  EXPECT_EQ(query_bytes(vol, L"PID"), std::string("\x2A\0\0\0", 4));
  // The intermediate key "Run" was created volatile as well.
  HKEY run = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Run");
  // The same refusal below Run is how the test sees that Run is volatile.
  EXPECT_EQ(RegCreateKeyExW(run, L"Other", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
            static_cast<LSTATUS>(ERROR_CHILD_MUST_BE_VOLATILE));
  RegCloseKey(run);
  RegCloseKey(vol);
  // Persistent data is under QEL_ROOT/var/lib, volatile data under the runtime folder.
  EXPECT_TRUE(std::filesystem::exists(qel::test::sandbox_path("var/lib/qel/registry/machine.db")));
  EXPECT_TRUE(std::filesystem::exists(qel::test::sandbox_path("run/qel/registry/machine.volatile.db")));
}

TEST(WinReg, VolatileKeysAreGoneUnderAnotherBootId) {
  ::setenv("QEL_BOOT_ID", "boot-one", 1);
  // Comes first so that SOFTWARE is persistent; the next create then makes only Boot and Volatile
  // volatile.
  RegCloseKey(create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept"));
  RegCloseKey(create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Boot\\Volatile", REG_OPTION_VOLATILE));
  ::setenv("QEL_BOOT_ID", "boot-two", 1);
  HKEY key = nullptr;
  // Asks for Boot and not for Volatile: the parent made on the way must be gone too.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Boot", 0, KEY_READ, &key),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  HKEY kept = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept");
  RegCloseKey(kept);
  ::unsetenv("QEL_BOOT_ID");
}

TEST(WinReg, ArgumentFamiliesRejectUnknownValues) {
  struct row {
    const char* what;
    DWORD options;
    REGSAM access;
    const wchar_t* path;
    LSTATUS expected;
  };
  // One character over the limit of 255. The string has to outlive rows, which holds only a
  // pointer into it.
  const std::wstring long_name(256, L'n');
  const row rows[] = {
      {"unknown option bit", 0x40, KEY_READ, L"A", ERROR_INVALID_PARAMETER},
      {"link option", REG_OPTION_CREATE_LINK, KEY_READ, L"A", ERROR_NOT_SUPPORTED},
      {"unknown access bit", 0, 0x4000, L"A", ERROR_INVALID_PARAMETER},
      {"leading separator", 0, KEY_READ, L"\\A", ERROR_BAD_PATHNAME},
      {"doubled separator", 0, KEY_READ, L"A\\\\B", ERROR_BAD_PATHNAME},
      {"name too long", 0, KEY_READ, long_name.c_str(), ERROR_INVALID_PARAMETER},
      {"generic and view rights", 0, GENERIC_READ | KEY_WOW64_32KEY, L"A", ERROR_SUCCESS},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, r.path, 0, nullptr, r.options, r.access, nullptr, &key, nullptr),
              r.expected);
    if (key) RegCloseKey(key);
  }
}

TEST(WinReg, RightsOfTheHandleAndInjectedDenial) {
  testing::failure_scope faults;
  RegCloseKey(create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rights\\Secret"));
  // KEY_QUERY_VALUE covers neither setting values nor listing subkeys, so both calls below are
  // refused.
  HKEY reader = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rights", KEY_QUERY_VALUE);
  EXPECT_EQ(set_bytes(reader, L"x", REG_BINARY, "x"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  wchar_t name[16];
  DWORD size = 16;
  EXPECT_EQ(RegEnumKeyExW(reader, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(reader);

  // Denies one open whose path matches. Opening "Rights" does not match and leaves the failure
  // pending, the first open of Secret takes it, and the second succeeds.
  testing::inject_failure("RegOpenKeyExW", ERROR_ACCESS_DENIED, 1, "Rights\\Secret");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rights", 0, KEY_READ, &key), 0);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rights\\Secret", 0, KEY_READ, &key),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // key still held the old, closed handle before the call, so null shows that a failed open resets
  // its output.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rights\\Secret", 0, KEY_READ, &key), 0);
  RegCloseKey(key);
}

TEST(WinReg, QueryMultipleValuesReportsTheTotalAndFillsEntries) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Multiple");
  set_dword(key, L"one", 1);
  ASSERT_EQ(set_bytes(key, L"two", REG_SZ, utf16z(L"two")), 0);
  // Arrays and not literals, because ve_valuename points to writable characters.
  wchar_t one[] = L"ONE", two[] = L"Two", missing[] = L"missing";
  VALENTW entries[2] = {{one, 0, 0, 0}, {two, 0, 0, 0}};
  // The call goes by total and not by the real size of the buffer: 4 bytes hold the DWORD alone,
  // so it fails and reports 4 + 8 = 12. The next call passes that 12 back and succeeds.
  DWORD total = 4;
  std::vector<wchar_t> buffer(64);
  EXPECT_EQ(RegQueryMultipleValuesW(key, entries, 2, buffer.data(), &total), static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(total, 4u + 8u);
  ASSERT_EQ(RegQueryMultipleValuesW(key, entries, 2, buffer.data(), &total), 0);
  EXPECT_EQ(entries[0].ve_type, REG_DWORD);
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(entries[0].ve_valueptr), 1u);
  EXPECT_EQ(entries[1].ve_valuelen, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[1].ve_valueptr), 8), utf16z(L"two"));
  // One missing name fails the whole call, although "ONE" is still there.
  entries[1].ve_valuename = missing;
  EXPECT_EQ(RegQueryMultipleValuesW(key, entries, 2, buffer.data(), &total),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);
}

TEST(WinReg, ClassesRootAndCurrentConfigAreMachineKeysAndUserHiveStaysInTheSandbox) {
  RegCloseKey(create_key(HKEY_CLASSES_ROOT, L".qel"));
  // A key made below HKEY_CLASSES_ROOT must appear under SOFTWARE\Classes of the machine hive,
  // here in another case.
  HKEY key = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\.QEL");
  RegCloseKey(key);
  RegCloseKey(create_key(HKEY_CURRENT_CONFIG, L"Software\\Fonts"));
  RegCloseKey(open_key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts"));
  RegCloseKey(create_key(HKEY_CURRENT_USER, L"Software\\Qel"));
  const char* home = std::getenv("HOME");
  // The data folder is an absolute path that gets the sandbox root put before it. With
  // XDG_DATA_HOME unset and HOME=/home/u, the file is expected at the sandbox root followed by
  // /home/u/.local/share/qel/registry/user.db.
  const std::string data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME")
                                                        : std::string(home ? home : "/root") + "/.local/share";
  EXPECT_TRUE(std::filesystem::exists(qel::test::sandbox_root() + data + "/qel/registry/user.db"));
}

}  // namespace
}  // namespace qel::platform
