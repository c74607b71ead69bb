/*
 * Runs the registry wrapper against real keys made by the platform's test support, covering reads,
 * enumeration, writes, deletes, error texts, handle ownership and the decoding of raw bytes. The
 * usual path is that put stores raw bytes under a key, the wrapper reads them back, and the test
 * compares the value, or takes the exception from catch_exception and compares its code and full
 * message. Failing native calls are queued by function name with inject_failure before the wrapper
 * call that should meet them. Many tests share the key at base_path and several compare complete
 * lists of its subkeys or values, so leftovers from another test would make them fail.
 */
#include "root/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/exception_bridge.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "root/text.h"
#include "root/variant_access.h"
#include "sandbox.h"

namespace qel::registry {
namespace {

namespace p = qel::platform;
namespace ex = exceptions;
using p::testing::utf16z;

// The delete test expects the parent, SOFTWARE\Qel, to have no subkeys once this key is gone, so a
// sibling key created there would break it.
const wchar_t* const base_path = L"SOFTWARE\\Qel\\Test";

// The default flag selects the 64-bit view, and error texts then say "on 64-bit path". A caller
// that passes its own access replaces the flag: base(0) is described with a plain "on path".
key_location base(std::uint32_t access = p::KEY_WOW64_64KEY) {
  return key_location(p::HKEY_LOCAL_MACHINE, base_path, access);
}

// Stores the bytes exactly as given, so the caller supplies terminators and little-endian order.
// The key is created when missing and reused when present. ASSERT_EQ leaves only this function, so
// a calling test goes on after a failed write.
void put(const wchar_t* name, std::uint32_t type, const std::string& bytes, const wchar_t* path = base_path) {
  p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, path);
  ASSERT_EQ(p::testing::set_bytes(key, name, type, bytes), 0);
  p::RegCloseKey(key);
}

// Runs fn and hands the exception back by value, so the checks can stand outside a try block. An
// exception that is not an E passes through to the test.
template <typename E, typename Fn>
E catch_exception(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    // The copy has the static type E: whatever a more derived exception adds is cut off here.
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  // There is no E to return at this point, so a throw ends the calling test after the failure is
  // recorded.
  throw std::logic_error("nothing thrown");
}

TEST(Registry, TypedReadsOfEveryType) {
  ::setenv("SystemRoot", "/opt/qel/windows", 1);
  // Numbers are stored lowest byte first: 78 56 34 12 reads back as 0x12345678.
  put(L"Dword", p::REG_DWORD, std::string("\x78\x56\x34\x12", 4));
  put(L"Qword", p::REG_QWORD, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // The two extra bytes are a second UTF-16 NUL behind the normal terminator; get_string must
  // remove both.
  put(L"Text", p::REG_SZ, utf16z(L"two NULs") + std::string(2, '\0'));
  // The expected result uses the SystemRoot set at the top of the test, so expansion reads the
  // process environment.
  put(L"Expand", p::REG_EXPAND_SZ, utf16z(L"%SystemRoot%\\System32"));
  put(L"Plain", p::REG_EXPAND_SZ, utf16z(L"no variables"));
  // Stored without any terminator, to show that get_string does not need one.
  put(L"Link", p::REG_LINK, p::unicode::wide_to_utf16le(L"\\Registry\\Machine\\X"));
  // The explicit length matters, because the first byte is NUL and would end a plain C string.
  put(L"Blob", p::REG_BINARY, std::string("\x00\x01\xFF", 3));
  const key_vessel key = base();
  // Written as "Dword" and read as "dword": value names are matched without regard to case.
  EXPECT_EQ(get_dword(key, L"dword"), 0x12345678u);
  EXPECT_EQ(get_qword(key, L"Qword"), 0x0102030405060708u);
  EXPECT_EQ(get_string(key, L"Text"), L"two NULs");
  EXPECT_EQ(get_string(key, L"Expand"), L"/opt/qel/windows\\System32");
  EXPECT_EQ(get_string(key, L"Plain"), L"no variables");
  EXPECT_EQ(get_string(key, L"Link"), L"\\Registry\\Machine\\X");
  EXPECT_EQ(get_binary(key, L"Blob"), (std::vector<std::uint8_t>{0, 1, 0xFF}));
  EXPECT_EQ(get_value_type(key, L"Qword"), p::REG_QWORD);

  // The numbers are registry type codes: expected is the type the getter wants, found is the type
  // stored under the name.
  struct row {
    const wchar_t* name;
    std::uint32_t expected;
    std::uint32_t found;
    std::function<void()> read;
  };
  const row rows[] = {
      {L"Short", 4, 1,
       [&] {
         // The letter and its terminator take four bytes, the size of a DWORD, so only the type
         // can tell this value apart from a number.
         put(L"Short", p::REG_SZ, utf16z(L"a"));
         get_dword(key, L"Short");
       }},
      {L"Text", 4, 1, [&] { get_dword(key, L"Text"); }},  // longer than four bytes
      {L"Dword", 11, 4, [&] { get_qword(key, L"Dword"); }},
      {L"Dword", 1, 4, [&] { get_string(key, L"Dword"); }},
      {L"Text", 3, 1, [&] { get_binary(key, L"Text"); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(root::to_narrow(r.name));
    const auto e = catch_exception<ex::bad_type_queried>(r.read);
    EXPECT_EQ(e.expected(), r.expected);
    EXPECT_EQ(e.found(), r.found);
    // A type mismatch is found by the wrapper and not by a failing native call, so the code is -1.
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(std::string(e.what()),
              "Querying registry value (" + root::to_narrow(r.name) + "), but queried different type than expected");
  }
}

TEST(Registry, TryReadsLeaveTheOutputAloneOnFailure) {
  put(L"Number", p::REG_DWORD, std::string("\x07\0\0\0", 4));
  put(L"Name", p::REG_SZ, utf16z(L"value"));
  // The starting values 99 and "untouched" appear nowhere in the registry data, so a write to an
  // output shows up.
  std::uint32_t number = 99;
  std::wstring text = L"untouched";
  EXPECT_TRUE(try_get_dword(base(), L"Number", number));
  EXPECT_EQ(number, 7u);
  EXPECT_TRUE(try_get_string(base(), L"Name", text));
  EXPECT_EQ(text, L"value");
  // The successful reads above overwrote both outputs; they are reset so that the failing reads
  // below are measured from known values.
  number = 99;
  text = L"untouched";
  EXPECT_FALSE(try_get_dword(base(), L"Missing", number));
  EXPECT_FALSE(try_get_dword(base(), L"Name", number));
  // The failures cover a missing value, a missing key and a value of the wrong type; each one
  // answers false.
  EXPECT_FALSE(try_get_string(key_location(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nowhere"), L"Name", text));
  EXPECT_FALSE(try_get_string(base(), L"Number", text));
  EXPECT_EQ(number, 99u);
  EXPECT_EQ(text, L"untouched");
}

// The try_ reads that fail often answer without an exception: counted as the exception bridge
// announces every throw to the vectored handlers, in a child process that starts the bridge.
int g_throws = 0;

// Counts only C++ throws, since other exception codes may reach a vectored handler too. Continuing
// the search leaves the exception to its normal handlers, so counting does not change how the try_
// reads behave.
p::LONG CountThrows(p::EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == p::EXCEPTION_CPP_THROW) ++g_throws;
  return p::EXCEPTION_CONTINUE_SEARCH;
}

// Runs in the child process of the death test and reports through the exit code, because counters
// in the child's memory are lost to the parent.
[[noreturn]] void ExitWithTheCasesThatThrew() {
  put(L"Name", p::REG_SZ, utf16z(L"value"));
  // The same absent path is used with and without a view flag, so that both forms of a missing key
  // are covered.
  const key_location missing_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nowhere");
  const key_location missing_view(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nowhere", p::KEY_WOW64_32KEY);
  std::uint32_t number = 0;
  std::wstring text;
  const std::vector<std::function<bool()>> cases = {
      [&] { return try_get_dword(missing_key, L"Number", number); },
      [&] { return try_get_string(missing_key, L"Name", text); },
      [&] { return try_get_string(missing_view, L"Name", text); },
      [&] { return try_get_dword(base(), L"Missing", number); },
      [&] { return try_get_dword(base(), L"Name", number); },  // a string
  };
  // The bridge has to run before the cases do, since it announces the throws that CountThrows
  // counts.
  p::start_exception_bridge();
  p::AddVectoredExceptionHandler(1, &CountThrows);
  int threw = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Reset for each case, so that a throw is charged to the case that caused it.
    g_throws = 0;
    // Bit i marks case i as bad, either because it threw or because it wrongly answered true. If
    // only the fourth case threw, the exit code would be 1 << 3 = 8; five cases give at most 31,
    // which fits an exit status.
    if (cases[i]() || g_throws != 0) threw |= 1 << i;
  }
  // Leaves at once, without running static destructors or returning into the test framework.
  std::_Exit(threw);
}

TEST(Registry, TryReadsOfMissingKeysAndNumbersThrowNothing) {
  // Exit code 0 means that no case set its bit. The empty pattern accepts whatever the child
  // writes to stderr.
  EXPECT_EXIT(ExitWithTheCasesThatThrew(), ::testing::ExitedWithCode(0), "");
}

TEST(Registry, RawReadsGrowAndGiveUpAfterFiveGrowths) {
  p::testing::failure_scope faults;
  // 300 letters and the terminator make 301 UTF-16 units, or 602 bytes. The checks below use the
  // byte count for the plain query and the unit count for the utf16_units one.
  const std::wstring long_text(300, L'x');
  put(L"Long", p::REG_SZ, utf16z(long_text));
  const opened_key key = open_key(base(), p::KEY_READ);
  const raw_value_view bytes = query_raw_value(key, L"Long");
  EXPECT_EQ(bytes.type, p::REG_SZ);
  EXPECT_EQ(bytes.data.size(), 602u);
  // The raw string keeps its terminator, unlike the result of get_string.
  EXPECT_EQ(query_raw_string(key, L"Long").data, long_text + L'\0');
  const raw_utf16_value units = query_raw_value(key, L"long", utf16_units);
  EXPECT_EQ(units.data.size(), 301u);

  // The first answer and four growths are survived; a fifth growth is not.
  p::testing::inject_failure("RegQueryValueExW", p::ERROR_MORE_DATA, 5, "Long");
  // Five "more data" answers in a row still end in a complete read.
  EXPECT_EQ(query_raw_value(key, L"Long").data.size(), 602u);
  // One more than the limit: the sixth such answer ends the query with an error.
  p::testing::inject_failure("RegQueryValueExW", p::ERROR_MORE_DATA, 6, "Long");
  const auto e = catch_exception<ex::registry_error>([&] { query_raw_value(key, L"Long"); });
  // The wrapper gives up by its own rule, so the code is -1 and not the native 234.
  EXPECT_EQ(e.code(), -1);
  EXPECT_STREQ(e.what(), "Cannot query registry data due to 'Long' value changed too often");
  p::testing::clear_failures();

  // The text names the value size, so the missing value is already noticed when the size is asked
  // for. Only the value name is given, because the query was made through an opened key and not a
  // path.
  const auto missing = catch_exception<ex::key_not_exists>([&] { query_raw_value(key, L"Missing"); });
  EXPECT_STREQ(missing.what(),
               "Registry key or value does not exist: Cannot query registry value size (on value: Missing)");
  put(L"Empty", p::REG_BINARY, "");
  // A value without data is a valid result, not an error.
  EXPECT_TRUE(query_raw_value(key, L"Empty").data.empty());
}

TEST(Registry, EnumerationsAndTheirRetries) {
  p::testing::failure_scope faults;
  for (const wchar_t* sub : {L"SOFTWARE\\Qel\\Test\\Zulu", L"SOFTWARE\\Qel\\Test\\alpha"})
    p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, sub));
  put(L"b", p::REG_DWORD, std::string(4, '\0'));
  put(L"A", p::REG_SZ, utf16z(L""));
  // Zulu was created first and is expected first; a list sorted without regard to case would fail
  // here.
  EXPECT_EQ(enum_subkeys(base()), (std::vector<std::wstring>{L"Zulu", L"alpha"}));
  // Each call lists the values afresh, so the failures queued before a call act on a new walk.
  // Only name and type are kept, to compare with plain pairs.
  const auto names = [] {
    std::vector<std::pair<std::wstring, std::uint32_t>> out;
    for (const auto& v : enum_value_names(base())) out.emplace_back(v.name, v.type);
    return out;
  };
  // The order of creation again: b comes before A, which sorting by name would reverse.
  const std::vector<std::pair<std::wstring, std::uint32_t>> expected{{L"b", p::REG_DWORD}, {L"A", p::REG_SZ}};
  EXPECT_EQ(names(), expected);
  // A value removed (259) or a longer name (234) while enumerating starts the walk again.
  p::testing::inject_failure("RegEnumValueW", p::ERROR_NO_MORE_ITEMS, 2);
  // With two failures of each kind queued, the list must still come back complete and without
  // entries repeated from an abandoned walk.
  p::testing::inject_failure("RegEnumValueW", p::ERROR_MORE_DATA, 2);
  EXPECT_EQ(names(), expected);
  // Five "more data" answers are too many; the native status 234 then reaches the caller.
  p::testing::inject_failure("RegEnumValueW", p::ERROR_MORE_DATA, 5);
  const auto e = catch_exception<ex::registry_error>(names);
  EXPECT_EQ(e.code(), 234);
  EXPECT_STREQ(e.what(), "Cannot enumerate key value names (on 64-bit path: HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\Test)");
  // A key without subkeys gives an empty list and no exception.
  EXPECT_TRUE(enum_subkeys(key_location(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel\\Test\\Zulu")).empty());
}

TEST(Registry, WritesCreateMissingKeys) {
  const std::uint32_t value = 5;
  const key_location deep(p::HKEY_CURRENT_USER, L"Software\\New\\Deep", p::KEY_WOW64_32KEY);
  // Makes sure the key is absent beforehand, so that the write below has to create both missing
  // levels of the path.
  EXPECT_FALSE(key_exists(deep));
  set_value(deep, L"Five", &value, sizeof value, p::REG_DWORD);
  EXPECT_TRUE(key_exists(deep));
  EXPECT_EQ(get_dword(deep, L"five"), 5u);
  // Keeps ownership of the handle for the rest of the test; the vessels below only borrow it.
  const opened_key held = open_key(deep, p::KEY_ALL_ACCESS);
  const std::string text = utf16z(L"held");
  // The false makes the temporary opened_key a borrower. If it owned the handle, its destructor
  // would close it and leave held with a dead one.
  set_value(key_vessel(opened_key(held.get(), false)), L"Text", text.data(), static_cast<std::uint32_t>(text.size()),
            p::REG_SZ);
  EXPECT_EQ(get_string(deep, L"Text"), L"held");
  EXPECT_TRUE(key_exists(key_vessel(opened_key(held.get(), false))));
}

TEST(Registry, CreateRetriesADeniedCreateWithBackupRestore) {
  p::testing::failure_scope faults;
  // One denial hits the first attempt only, so the retry can succeed.
  p::testing::inject_failure("RegCreateKeyExW", p::ERROR_ACCESS_DENIED, 1);
  {
    // The retry asks for backup-restore, which grants every right: a value can be set through
    // a key asked for reading only, which the first, plain attempt would not allow.
    const opened_key retried = create_key(base(p::KEY_READ));
    EXPECT_EQ(p::testing::set_bytes(retried.get(), L"v", p::REG_DWORD, std::string(4, '\0')), 0);
    const opened_key plain = create_key(base(p::KEY_READ));
    // The injected denial is used up, so this key came from a plain first attempt. Its read-only
    // access makes the write fail with 5, access denied.
    EXPECT_EQ(p::testing::set_bytes(plain.get(), L"v", p::REG_DWORD, std::string(4, '\0')), 5);
  }
  // Two denials hit both the first attempt and the retry, and the error reaches the caller.
  p::testing::inject_failure("RegCreateKeyExW", p::ERROR_ACCESS_DENIED, 2);
  // Access 0 carries no view flag, which is why the expected text says "on path" without a bit
  // width.
  const auto e = catch_exception<ex::insufficient_permissions>([] { create_key(base(0)); });
  EXPECT_EQ(e.code(), 5);
  EXPECT_STREQ(e.what(),
               "Insufficient registry permissions: Cannot create registry key (on path: "
               "HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\Test)");
}

TEST(Registry, DeletesOfValuesTreesAndKeys) {
  // Creates the whole chain, so Sub and the base key exist afterwards as well.
  put(L"v", p::REG_DWORD, std::string(4, '\0'), L"SOFTWARE\\Qel\\Test\\Sub\\Leaf");
  put(L"top", p::REG_DWORD, std::string(4, '\0'));
  // Deleting something already absent counts as done, whether the value or its whole key is
  // missing.
  EXPECT_NO_THROW(delete_value(base(), L"missing"));
  EXPECT_NO_THROW(delete_value(key_location(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing"), L"v"));
  delete_value(base(), L"TOP");
  std::uint32_t unused = 0;
  EXPECT_FALSE(try_get_dword(base(), L"top", unused));

  put(L"top", p::REG_DWORD, std::string(4, '\0'));
  // Removes all subkeys and values but keeps the key itself, as the three checks below show;
  // delete_key removes the key too.
  delete_tree(base());
  EXPECT_TRUE(key_exists(base()));
  EXPECT_TRUE(enum_subkeys(base()).empty());
  EXPECT_TRUE(enum_value_names(base()).empty());

  // Fills the key again with two levels of subkeys, so that delete_key has to deal with a key that
  // is not empty.
  put(L"v", p::REG_DWORD, std::string(4, '\0'), L"SOFTWARE\\Qel\\Test\\Sub\\Leaf");
  // Opened before the delete, because the handle is needed afterwards to see how a deleted key
  // answers.
  const opened_key watcher = open_key(base(), p::KEY_READ);
  delete_key(base(), false);
  EXPECT_FALSE(key_exists(base()));
  EXPECT_FALSE(key_exists(key_vessel(opened_key(watcher.get(), false))));
  EXPECT_EQ(enum_subkeys(key_location(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel")), std::vector<std::wstring>{});

  // The flag decides what a missing key means: with false it throws with code 2, with true it is
  // accepted silently.
  const auto e = catch_exception<ex::key_not_exists>([] { delete_key(base(), false); });
  EXPECT_EQ(e.code(), 2);
  EXPECT_NO_THROW(delete_key(base(), true));
  // The key handle of the deleted key answers 1018.
  const auto gone =
      catch_exception<ex::deleted_key>([&] { get_dword(key_vessel(opened_key(watcher.get(), false)), L"v"); });
  EXPECT_EQ(gone.code(), 1018);
  EXPECT_STREQ(gone.what(),
               "Use of opened key which is scheduled for deletion: Cannot query registry value (on value: v)");
}

TEST(Registry, DeleteKeyReportsNativeFailures) {
  p::testing::failure_scope faults;
  // Volatile, so the tree below the base key holds a subkey of this kind when it is deleted at the
  // end.
  p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel\\Test\\Run", p::REG_OPTION_VOLATILE));
  p::testing::inject_failure("NtOpenKey", static_cast<p::DWORD>(p::STATUS_ACCESS_DENIED));
  const auto e = catch_exception<ex::registry_error>([] { delete_key(base(), false); });
  // A failing NtOpenKey is reported with -1 and a fixed text, while a failing NtQueryKey, below,
  // passes its own status on as the code.
  EXPECT_EQ(e.code(), -1);
  EXPECT_STREQ(e.what(), "Unable to open registry key handle using NtOpenKey");
  p::testing::inject_failure("NtQueryKey", static_cast<p::DWORD>(p::STATUS_BUFFER_OVERFLOW));
  const auto q = catch_exception<ex::registry_error>([] { delete_key(base(), false); });
  // The status has its top bit set, so it is negative as a signed code and needs the cast to
  // compare equal.
  EXPECT_EQ(q.code(), static_cast<std::int32_t>(p::STATUS_BUFFER_OVERFLOW));
  // This call must not throw although missing keys are not accepted, so it also shows that the two
  // failed attempts left the base key in place.
  delete_key(base(), false);
  EXPECT_FALSE(key_exists(base()));
}

TEST(Registry, DescriptionsOfRootsViewsAndValues) {
  struct row {
    p::HKEY root;
    std::uint32_t access;
    const wchar_t* value;
    const wchar_t* expected;
  };
  // An arbitrary handle that is none of the predefined roots, so the description has no root name
  // to print.
  const p::HKEY opened = reinterpret_cast<p::HKEY>(0x1000);
  // 0x100 is the 64-bit view and 0x200 the 32-bit view. With both set, 0x300, the text says
  // 32-bit. Without either, no width is printed, and an empty value name leaves out the value
  // part.
  const row rows[] = {
      {p::HKEY_LOCAL_MACHINE, 0x100, L"Version", L"M (on 64-bit path: HKEY_LOCAL_MACHINE\\S\\X) (on value: Version)"},
      {p::HKEY_CURRENT_USER, 0x200, L"", L"M (on 32-bit path: HKEY_CURRENT_USER\\S\\X)"},
      {p::HKEY_CLASSES_ROOT, 0x300, L"", L"M (on 32-bit path: HKEY_CLASSES_ROOT\\S\\X)"},
      {p::HKEY_USERS, 0, L"", L"M (on path: HKEY_USERS\\S\\X)"},
      {p::detail::predefined_key(0x80000004), 0, L"", L"M (on path: HKEY_PERFORMANCE_DATA\\S\\X)"},
      {p::detail::predefined_key(0x80000005), 0, L"", L"M (on path: HKEY_CURRENT_CONFIG\\S\\X)"},
      {p::detail::predefined_key(0x80000006), 0, L"", L"M (on path: HKEY_DYN_DATA\\S\\X)"},
      {p::detail::predefined_key(0x80000050), 0, L"", L"M (on path: HKEY_PERFORMANCE_TEXT\\S\\X)"},
      {p::detail::predefined_key(0x80000060), 0, L"", L"M (on path: HKEY_PERFORMANCE_NLSTEXT\\S\\X)"},
      {opened, 0, L"", L"M (on path: <Unknown or opened key>\\S\\X)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(root::to_narrow(r.expected));
    const key_location location(r.root, L"S\\X", r.access);
    EXPECT_EQ(describe_key(L"M", &location, r.value), r.expected);
  }
  // Without a location the path part is dropped and the value part stays; without both, the
  // message comes back unchanged.
  EXPECT_EQ(describe_key(L"M", nullptr, L"V"), L"M (on value: V)");
  EXPECT_EQ(describe_key(L"M"), L"M");
}

TEST(Registry, StatusesMapToTheFourKinds) {
  const key_location location(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", 0x100);
  struct row {
    std::int32_t status;
    const char* prefix;
  };
  // Three statuses have an exception type and prefix of their own. Others, such as 87 or an NT
  // status, give the plain registry_error without a prefix.
  const row rows[] = {{2, "Registry key or value does not exist: "},
                      {5, "Insufficient registry permissions: "},
                      {1018, "Use of opened key which is scheduled for deletion: "},
                      {87, ""},
                      {static_cast<std::int32_t>(0xC0000034), ""}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    // Caught by reference here instead of through catch_exception, whose copy would lose the
    // derived type that the dynamic_casts look for.
    try {
      throw_on_error(r.status, L"Cannot query registry value type", &location, L"Version");
      ADD_FAILURE() << "nothing thrown";
    } catch (const ex::registry_error& e) {
      EXPECT_EQ(e.code(), r.status);
      EXPECT_EQ(std::string(e.what()), std::string(r.prefix) +
                                           "Cannot query registry value type (on 64-bit path: "
                                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\X) (on value: Version)");
      // Each comparison works both ways: the right status must give this type, and the other
      // statuses must not.
      EXPECT_EQ(dynamic_cast<const ex::key_not_exists*>(&e) != nullptr, r.status == 2);
      EXPECT_EQ(dynamic_cast<const ex::insufficient_permissions*>(&e) != nullptr, r.status == 5);
      EXPECT_EQ(dynamic_cast<const ex::deleted_key*>(&e) != nullptr, r.status == 1018);
    }
  }
  EXPECT_NO_THROW(throw_on_error(0, L"fine", &location));
  // The same through a real failure: the missing value of an existing key.
  put(L"Other", p::REG_DWORD, std::string(4, '\0'), L"SOFTWARE\\X");
  const auto e = catch_exception<ex::key_not_exists>([&] { get_value_type(location, L"Version"); });
  EXPECT_STREQ(e.what(),
               "Registry key or value does not exist: Cannot query registry value type (on 64-bit path: "
               "HKEY_LOCAL_MACHINE\\SOFTWARE\\X) (on value: Version)");
}

TEST(Registry, KeyExistsNeverThrowsForADeniedKey) {
  p::testing::failure_scope faults;
  put(L"v", p::REG_DWORD, std::string(4, '\0'));
  // The count -1 keeps the failure active until clear_failures, so both key_exists and open_key
  // meet it. The last argument limits it to paths that contain this text.
  p::testing::inject_failure("RegOpenKeyExW", p::ERROR_ACCESS_DENIED, -1, "Qel\\Test");
  // False therefore does not prove that a key is absent; it may only be denied. open_key tells the
  // two apart by its exception type.
  EXPECT_FALSE(key_exists(base()));
  EXPECT_THROW(open_key(base(), p::KEY_READ), ex::insufficient_permissions);
  p::testing::clear_failures();
  EXPECT_TRUE(key_exists(base()));
  // A handle that names no open key also answers false instead of throwing.
  EXPECT_FALSE(key_exists(key_vessel(opened_key(reinterpret_cast<p::HKEY>(0x7777000), false))));
  EXPECT_NO_THROW(open_local_machine_key(base_path));
  EXPECT_THROW(open_local_machine_key(L"SOFTWARE\\Absent"), ex::key_not_exists);
}

TEST(Registry, EmptyVesselsThrowBadVariantAccess) {
  // Its conversion throws while the variant builds the new alternative, after the old one has been
  // destroyed. That is how a variant ends up holding nothing.
  struct explosive {
    operator key_location() const { throw 1; }
  };
  key_vessel vessel = base();
  try {
    vessel.emplace<key_location>(explosive{});
  } catch (int) {
  }
  // The checks below mean something only for an empty vessel, so the test stops here if the setup
  // did not work.
  ASSERT_TRUE(vessel.valueless_by_exception());
  EXPECT_THROW(key_exists(vessel), std::bad_variant_access);
  EXPECT_THROW(open_key(vessel, 0), std::bad_variant_access);
  EXPECT_THROW(settings_accessor::detail::throw_bad_variant_access(), std::bad_variant_access);
  EXPECT_THROW(settings_lite::detail::throw_bad_variant_access(), std::bad_variant_access);
  std::uint32_t untouched = 3;
  // The try_ form turns even this exception into false, where key_exists and open_key let it out.
  EXPECT_FALSE(try_get_dword(vessel, L"v", untouched));
}

TEST(Registry, OpenedKeysCloseOnlyWhatTheyOwn) {
  p::HKEY raw = p::testing::create_key(p::HKEY_LOCAL_MACHINE, base_path);
  { opened_key borrowed(raw, false); }
  // The borrower above has been destroyed, and the handle must still work.
  EXPECT_TRUE(key_exists(key_vessel(opened_key(raw, false))));
  { opened_key owned(raw, true); }
  // Closing the handle again must fail, which proves that the owner's destructor already closed
  // it.
  EXPECT_EQ(p::RegCloseKey(raw), static_cast<p::LSTATUS>(p::ERROR_INVALID_HANDLE));
  // Cleared first, so that the error read below can only come from the destructor of stale.
  p::SetLastError(0);
  { opened_key stale(raw, true); }  // the failing close is only recorded
  EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_HANDLE);
  const opened_key reopened = key::reopen(key_location(p::HKEY_LOCAL_MACHINE, base_path));
  EXPECT_TRUE(reopened.owned());
}

TEST(Registry, KeyObjectReadsMultiStringsAndNumbers) {
  // The empty text in the middle puts two NULs in a row before the real end, so a reader that
  // stops at the first pair would lose the last text. The emoji needs a surrogate pair in UTF-16.
  put(L"List", p::REG_MULTI_SZ, utf16z(L"one") + utf16z(L"") + utf16z(L"th\U0001F600ree") + std::string(2, '\0'));
  // The last byte, 0x80, is the highest one, so the value is 2^63 + 1 and needs all 64 unsigned
  // bits.
  put(L"Q", p::REG_QWORD, std::string("\x01\0\0\0\0\0\0\x80", 8));
  put(L"D", p::REG_DWORD, std::string("\x02\0\0\0", 4));
  const opened_key opened = open_key(base(), p::KEY_READ);
  EXPECT_EQ(key(opened.get(), L"List").read_multi_string(),
            (std::vector<std::wstring>{L"one", L"", L"th\U0001F600ree"}));
  EXPECT_EQ(key(opened.get(), L"Q").query_qword(), 0x8000000000000001u);
  EXPECT_EQ(key(opened.get(), L"D").query_dword(), 2u);
  const auto e = catch_exception<ex::bad_type_queried>([&] { key(opened.get(), L"D").read_multi_string(); });
  // 7 is REG_MULTI_SZ, the type that read_multi_string asks for.
  EXPECT_EQ(e.expected(), 7u);
}

TEST(Registry, MultipleValuesGrowTheBuffer) {
  put(L"Big", p::REG_BINARY, std::string(5000, 'b'));
  put(L"Small", p::REG_DWORD, std::string("\x09\0\0\0", 4));
  // The entries take a pointer to non-const characters, so string literals cannot be used
  // directly.
  wchar_t big[] = L"Big", small[] = L"Small";
  // The temporary key is closed at the end of this statement, so the data checked below has to
  // live in the result.
  multiple_values values = get_multiple_values(open_key(base(), p::KEY_READ), {{big, 0, 0, 0}, {small, 0, 0, 0}});
  ASSERT_EQ(values.entries.size(), 2u);
  // 5000 bytes for Big and 4 for Small: the buffer ends up at exactly the size of the data.
  EXPECT_EQ(values.buffer.size(), 5004u);
  EXPECT_EQ(values.entries[0].ve_valuelen, 5000u);
  EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(values.entries[1].ve_valueptr), 9u);
  wchar_t missing[] = L"Missing";
  EXPECT_THROW(get_multiple_values(open_key(base(), p::KEY_READ), {{missing, 0, 0, 0}}), ex::key_not_exists);
}

TEST(Registry, CustomWalkVisitsTheFiveTypesInIndexOrder) {
  put(L"Text", p::REG_SZ, utf16z(L"t"));
  put(L"Expand", p::REG_EXPAND_SZ, utf16z(L"%X%"));
  put(L"Blob", p::REG_BINARY, std::string("\x01\x02", 2));
  put(L"None", p::REG_NONE, "");
  put(L"Dword", p::REG_DWORD, std::string("\x05\0\0\0", 4));
  put(L"List", p::REG_MULTI_SZ, utf16z(L"a") + std::string(2, '\0'));
  put(L"Big", p::REG_DWORD_BIG_ENDIAN, std::string(4, '\0'));
  put(L"Qword", p::REG_QWORD, std::string(8, '\x07'));
  std::vector<std::string> seen;
  // Records name, type and size in bytes. "t" with its terminator gives Text:1:4, and "a" with two
  // NULs gives List:7:6. Returning true asks for the next value.
  const auto record = [&](const custom_raw_value_view& raw) {
    seen.push_back(root::to_narrow(raw.name) + ":" + std::to_string(raw.type) + ":" + std::to_string(raw.data.size()));
    return true;
  };
  EXPECT_TRUE(walk_all_values_custom(base(), record));
  // Expand, None and Big are left out because their types are not among the five; the others keep
  // the order in which they were written.
  EXPECT_EQ(seen, (std::vector<std::string>{"Text:1:4", "Blob:3:2", "Dword:4:4", "List:7:6", "Qword:11:8"}));

  // A visitor may stop the walk.
  seen.clear();
  // Records the first value and then answers false. A walk stopped by its visitor still returns
  // true, since only a vanished value counts as a failed walk.
  EXPECT_TRUE(walk_all_values_custom(base(), [&](const custom_raw_value_view& raw) { return record(raw) && false; }));
  EXPECT_EQ(seen.size(), 1u);

  // A value gone between the listing and the query: nothing is visited and the walk says so.
  seen.clear();
  p::testing::failure_scope faults;
  p::testing::inject_failure("RegQueryMultipleValuesW", p::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(walk_all_values_custom(base(), record));
  EXPECT_TRUE(seen.empty());
  // A missing key is reported by an exception and not by false, unlike a missing value.
  EXPECT_THROW(walk_all_values_custom(key_location(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel\\Nothing"), record),
               ex::key_not_exists);
}

TEST(Registry, RawValuesDecodeWithinTheirData) {
  using bytes = std::vector<std::uint8_t>;
  struct row {
    std::uint32_t type;
    bytes data;
    raw_value_kind expected;
  };
  // Expected results depend on width and order: 34 12 gives 0x1234, and 1, 2, 3 gives 0x030201.
  // Three bytes of a multi-string hold one whole unit and yield no text. REG_EXPAND_SZ stays raw
  // bytes, with nothing expanded.
  const row rows[] = {
      {p::REG_DWORD, {0x78, 0x56, 0x34, 0x12}, std::uint32_t{0x12345678}},
      {p::REG_DWORD, {0x34, 0x12}, std::uint32_t{0x1234}},  // short: zero-extended
      {p::REG_DWORD, {}, std::uint32_t{0}},
      {p::REG_DWORD, {1, 0, 0, 0, 9, 9}, std::uint32_t{1}},  // long: cut to its width
      {p::REG_QWORD, {1, 2, 3}, std::uint64_t{0x030201}},
      {p::REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0x80}, std::uint64_t{0x8000000000000000u}},
      {p::REG_SZ, {'h', 0, 'i', 0, 0, 0, 0, 0}, std::wstring(L"hi")},
      {p::REG_SZ, {'h', 0, 'i'}, std::wstring(L"h")},  // an odd last byte is no unit
      {p::REG_SZ, {0x3D, 0xD8, 0x00, 0xDE}, std::wstring(L"\U0001F600")},
      {p::REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, std::vector<std::wstring>{L"a", L"b"}},
      {p::REG_MULTI_SZ, {'a', 0, 0}, std::vector<std::wstring>{}},
      {p::REG_BINARY, {0, 0xFF}, bytes{0, 0xFF}},
      {p::REG_EXPAND_SZ, {'%', 0}, bytes{'%', 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << ", " << r.data.size() << " bytes");
    // The decoder sees exactly the data: a copy on the heap, so that ASan catches a read beyond it.
    const auto copy = std::make_unique<std::uint8_t[]>(r.data.size());
    std::copy(r.data.begin(), r.data.end(), copy.get());
    const custom_raw_value_view raw{L"v", r.type, std::span<const std::uint8_t>(copy.get(), r.data.size())};
    // Wrapping each alternative in raw_value_kind again lets one comparison check both the chosen
    // type and its value.
    EXPECT_EQ(visit_raw_value(raw, [](const auto& kind) { return raw_value_kind(kind); }), r.expected);
  }
}

TEST(Registry, SplitMultiStringExamples) {
  // The texts hold embedded NULs, so the rows give explicit lengths; a plain literal would be cut
  // at its first NUL.
  struct row {
    std::u16string units;
    std::vector<std::wstring> texts;
  };
  const row rows[] = {
      {std::u16string(u"a\0b\0\0", 5), {L"a", L"b"}},
      {std::u16string(u"a\0b\0", 4), {L"a", L"b"}},
      {std::u16string(u"\0\0", 2), {L""}},
      {std::u16string(u"a\0\0b\0\0", 6), {L"a", L"", L"b"}},
      {std::u16string(u"a\0", 2), {}},
      {std::u16string(), {}},
      // A last text without a NUL behind it is taken, its last unit counting as the terminator.
      {std::u16string(u"ab\0cd\0ef", 8), {L"ab", L"cd", L"e"}},
  };
  for (const row& r : rows) {
    // The number of units identifies the row, as the texts themselves contain NULs that print
    // badly.
    SCOPED_TRACE(r.units.size());
    EXPECT_EQ(detail::split_multi_string(r.units), r.texts);
  }
  // Every list written in the multi-string form reads back unchanged.
  for (const std::vector<std::wstring>& list : {std::vector<std::wstring>{L"x"}, {L"", L"y"}, {L"p", L"", L"q"}}) {
    // Each text gets its own NUL and the list one more at the end: the list of an empty text and
    // "y" becomes \0 y \0 \0.
    std::u16string written;
    for (const auto& text : list) (written += p::unicode::wide_to_utf16(text)) += u'\0';
    written += u'\0';
    EXPECT_EQ(detail::split_multi_string(written), list);
  }
}

}  // namespace
}  // namespace qel::registry
