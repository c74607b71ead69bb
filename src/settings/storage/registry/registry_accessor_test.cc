// The registry accessor on the layer's registry store, with regtool as the other program. These
// cases stop the watch before anything starts it: the accessor's own reports need no thread.
#include "settings/storage/registry/registry_accessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/unicode.h"
#include "root/exceptions.h"
#include "root/registry.h"
#include "settings/storage/testing/registry_testing.h"
#include "settings/storage/testing/storage_testing.h"
#include "settings/storage/values/value_conversions.h"

namespace qel::settings_accessor {
namespace {

namespace p = qel::platform;
using settings::testing::RegTool;
using settings::testing::ThrownCode;
using settings_lite::Value;
using Lines = std::vector<std::string>;

constexpr const wchar_t* kAccessorStorePath = L"SOFTWARE\\QelTest\\Store";

// regtool's name of the store key or of a subkey below it.
std::string AccessorKeyArg(const std::string& subkey = {}) {
  // The quotes belong to the argument: subkey a\b gives 'HKLM\SOFTWARE\QelTest\Store\a\b', and an
  // empty subkey gives the store key itself without a trailing "\".
  return "'HKLM\\SOFTWARE\\QelTest\\Store" + (subkey.empty() ? "" : "\\" + subkey) + "'";
}

// The raw bytes of a value, read in this process.
registry::raw_value_view AccessorRawValue(const std::wstring& subkey, const wchar_t* name) {
  // A handle of its own, not the accessor's, so the bytes are checked apart from the accessor's
  // conversions on reading.
  const registry::opened_key key = registry::open_key(
      registry::key_location(p::HKEY_LOCAL_MACHINE, std::wstring(kAccessorStorePath) + L"\\" + subkey, p::KEY_READ));
  return registry::query_raw_value(key, name);
}

// An accessor whose watch is stopped in the constructor body, after the member is built and before
// a test can run an operation. Reports then come from the accessor's own calls, so a recorder can
// be read straight after them.
struct QuietRegistryAccessor {
  QuietRegistryAccessor() { accessor.StopWatching(); }
  RegistryAccessor accessor{p::HKEY_LOCAL_MACHINE, L"SOFTWARE/QelTest/Store"};  // "/" becomes "\"
};

// Each row is written and read through the accessor, then checked as raw bytes and, where given,
// as regtool shows it, so a mistake made alike in writing and reading cannot cancel out.
TEST(RegistryAccessor, ValuesReadBackAsTheRegistryKeepsThem) {
  QuietRegistryAccessor quiet;
  RegistryAccessor& store = quiet.accessor;
  EXPECT_EQ(store.store_key_path(), kAccessorStorePath);
  struct row {
    const wchar_t* key;
    Value written;
    Value read;
    std::uint32_t type;
    std::string bytes;
    const char* shown_by_regtool;  // null: not compared
  };
  // The signed rows lose their sign: -1 is stored as four FF bytes and reads back as 4294967295,
  // -2 in 64 bits as 2^64 - 2. An empty list has no bytes at all, a list of one empty string has
  // two UTF-16 terminators (4 bytes), and the list of "a" and "b" takes 4 + 4 + 2 = 10 bytes.
  const row rows[] = {
      {L"True", Value(true), Value(std::uint32_t{1}), 4, std::string("\x01\0\0\0", 4), "1\n"},
      {L"False", Value(false), Value(std::uint32_t{0}), 4, std::string(4, '\0'), "0\n"},
      {L"Minus", Value(std::int32_t{-1}), Value(std::uint32_t{4294967295u}), 4, "\xFF\xFF\xFF\xFF", "4294967295\n"},
      {L"Wide", Value(std::int64_t{-2}), settings_lite::make_uint64_value(0xFFFFFFFFFFFFFFFEu), 11,
       "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "18446744073709551614\n"},
      {L"Text", Value(std::wstring(L"gr\u00FC\u00DF \U0001F600")), Value(std::wstring(L"gr\u00FC\u00DF \U0001F600")), 1,
       p::testing::utf16z(L"gr\u00FC\u00DF \U0001F600"), "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\n"},
      {L"Empty", settings_lite::make_string_list_value({}), settings_lite::make_string_list_value({}), 7, "", nullptr},
      {L"OneEmpty", settings_lite::make_string_list_value({L""}), settings_lite::make_string_list_value({L""}), 7,
       std::string(4, '\0'), nullptr},
      {L"Two", settings_lite::make_string_list_value({L"a", L"b"}), settings_lite::make_string_list_value({L"a", L"b"}),
       7, p::testing::utf16z(L"a") + p::testing::utf16z(L"b") + std::string(2, '\0'), "a\nb\n"},
      {L"Blob", Value(settings_lite::Blob{0, 1, 0xFF}), Value(settings_lite::Blob{0, 1, 0xFF}), 3,
       std::string("\x00\x01\xFF", 3), "0001ff\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(root::to_narrow(r.key));
    store.Write(L"a/b", r.key, r.written);
    EXPECT_EQ(store.Read(L"a/b", r.key), r.read);
    const registry::raw_value_view raw = AccessorRawValue(L"a\\b", r.key);
    EXPECT_EQ(raw.type, r.type);
    EXPECT_EQ(std::string(raw.data.begin(), raw.data.end()), std::string(r.bytes.data(), r.bytes.size()));
    if (r.shown_by_regtool != nullptr) {
      EXPECT_EQ(RegTool("get " + AccessorKeyArg("a\\b") + " " + root::to_narrow(r.key)), r.shown_by_regtool);
    }
  }
  EXPECT_EQ(store.Enumerate(L"a/b").size(), std::size(rows));
  EXPECT_FALSE(store.Read(L"a/b", L"Missing"));
  EXPECT_FALSE(store.Read(L"no/such", L"True"));
  EXPECT_TRUE(store.Enumerate(L"no/such").empty());
}

TEST(RegistryAccessor, OtherTypesCannotBeReadButAreListed) {
  QuietRegistryAccessor quiet;
  RegTool("set " + AccessorKeyArg("s") + " Path REG_EXPAND_SZ '%HOME%/x'");
  RegTool("set " + AccessorKeyArg("s") + " Nothing REG_NONE");
  RegTool("set " + AccessorKeyArg("s") + " Short REG_BINARY 3412");
  EXPECT_EQ(ThrownCode([&] { quiet.accessor.Read(L"s", L"Path"); }), 50);
  EXPECT_EQ(ThrownCode([&] { quiet.accessor.Read(L"s", L"Nothing"); }), 50);
  // Listing needs names only, so the two unreadable values appear beside the binary one, in the
  // order they were set.
  EXPECT_EQ(quiet.accessor.Enumerate(L"s"), (std::vector<std::wstring>{L"Path", L"Nothing", L"Short"}));
}

TEST(RegistryAccessor, ShortNumbersFromOtherProgramsAreZeroExtended) {
  QuietRegistryAccessor quiet;
  p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\QelTest\\Store\\s");
  // The data is shorter than the type calls for: bytes 34 12, lowest first, read as 0x1234 with
  // the two missing high bytes zero, and 01 02 03 as 0x030201.
  ASSERT_EQ(p::testing::set_bytes(key, L"D", p::REG_DWORD, std::string("\x34\x12", 2)), 0);
  ASSERT_EQ(p::testing::set_bytes(key, L"Q", p::REG_QWORD, std::string("\x01\x02\x03", 3)), 0);
  p::RegCloseKey(key);
  EXPECT_EQ(quiet.accessor.Read(L"s", L"D"), Value(std::uint32_t{0x1234}));
  EXPECT_EQ(quiet.accessor.Read(L"s", L"Q"), settings_lite::make_uint64_value(0x030201));
}

TEST(RegistryAccessor, RefusedKindsWriteNothing) {
  QuietRegistryAccessor quiet;
  log::test::log_capture capture;
  const struct {
    Value value;
    const char* message;
  } refused[] = {{Value(), "settings_lite cannot write std::monostate to registry"},
                 {Value(std::string("narrow")), "settings_lite cannot write ANSI strings to registry"}};
  for (const auto& r : refused) {
    try {
      quiet.accessor.Write(L"s", L"k", r.value);
      ADD_FAILURE() << "accepted";
    } catch (const exceptions::error& error) {
      EXPECT_EQ(error.code(), 50);
      EXPECT_STREQ(error.what(), r.message);
    }
  }
  // The refusal comes before anything is stored, and it does not count as a failed write, so the
  // write-failure log stays empty.
  EXPECT_FALSE(quiet.accessor.Read(L"s", L"k"));
  EXPECT_TRUE(capture.messages("error", "reg_access").empty());
}

TEST(RegistryAccessor, OwnChangesAreReportedOnceAndOnlyWhenTheyChangeSomething) {
  QuietRegistryAccessor quiet;
  RegistryAccessor& store = quiet.accessor;
  settings::testing::ChangeRecorder recorder;
  store.SetChangeCallback(recorder.callback());
  store.Write(L"s", L"k", Value(std::int32_t{5}));
  store.Write(L"s", L"k", Value(std::wstring(L"5")));  // equal once converted to the stored kind
  store.Write(L"s", L"k", Value(std::int32_t{6}));
  store.DeleteKey(L"s", L"k");
  store.DeleteKey(L"s", L"never");  // a missing value is deleted all the same
  // Five calls leave four records. They carry the value as it was written, a signed number shown
  // with a leading 2, although Read returns it unsigned.
  EXPECT_EQ(recorder.Take(),
            (Lines{"added s\\k 2:5", "modified s\\k 2:6", "removed s\\k empty", "removed s\\never empty"}));
  store.StopNotifying();
  store.Write(L"s", L"k", Value(std::int32_t{7}));
  EXPECT_TRUE(recorder.Take().empty());
  EXPECT_EQ(store.Read(L"s", L"k"), Value(std::uint32_t{7}));
}

TEST(RegistryAccessor, DeleteSectionReportsEveryValueOfTheTree) {
  QuietRegistryAccessor quiet;
  RegistryAccessor& store = quiet.accessor;
  store.Write(L"a/b", L"one", Value(std::int32_t{1}));
  store.Write(L"a/b/c", L"two", Value(std::int32_t{2}));
  store.Write(L"a/b/c/d", L"three", Value(std::int32_t{3}));
  store.Write(L"a/b", L"four", Value(std::int32_t{4}));
  store.Write(L"a", L"kept", Value(std::int32_t{0}));
  // A type that Read refuses; its removal is still reported, since a removed record carries a name
  // and no data.
  RegTool("set " + AccessorKeyArg("a\\b") + " Expand REG_EXPAND_SZ x");
  settings::testing::ChangeRecorder recorder;
  store.SetChangeCallback(recorder.callback());
  store.DeleteSection(L"a/b");
  // Values of a key come before its subkeys, so "four" precedes "two" although it was written
  // later; within a key the order is that of writing.
  EXPECT_EQ(recorder.Take(), (Lines{"removed a/b\\one empty", "removed a/b\\four empty", "removed a/b\\Expand empty",
                                    "removed a/b/c\\two empty", "removed a/b/c/d\\three empty"}));
  EXPECT_EQ(RegTool("list " + AccessorKeyArg("a")), "kept = 4 0\n");
  // A missing section: while notifying the collection fails, unlogged; otherwise the deletion
  // fails through the write-failure path, both with code 2.
  log::test::log_capture capture;
  EXPECT_EQ(ThrownCode([&] { store.DeleteSection(L"a/b"); }), 2);
  EXPECT_TRUE(capture.messages("error", "reg_access").empty());
  // Without a callback listening() is false, so no values are collected first and the deletion
  // itself meets the missing key.
  store.SetChangeCallback(nullptr);
  EXPECT_EQ(ThrownCode([&] { store.DeleteSection(L"a/b"); }), 2);
  EXPECT_EQ(capture.messages("error", "reg_access").size(), 1u);
}

TEST(RegistryAccessor, AFailingWriteIsLoggedOnceUntilAWriteSucceeds) {
  QuietRegistryAccessor quiet;
  RegistryAccessor& store = quiet.accessor;
  store.Write(L"s", L"k", Value(std::int32_t{1}));
  log::test::log_capture capture;
  const auto failures = [&] { return capture.messages("error", "reg_access"); };
  {
    p::testing::failure_scope faults;
    p::testing::inject_failure("RegSetValueExW", p::ERROR_ACCESS_DENIED, -1, "Store");
    EXPECT_EQ(ThrownCode([&] { store.Write(L"s", L"k", Value(std::int32_t{2})); }), 5);
    EXPECT_EQ(ThrownCode([&] { store.Write(L"s", L"k", Value(std::int32_t{3})); }), 5);
    // Two failures, one line: the first sets a flag that silences the next until a write succeeds.
    EXPECT_EQ(failures(), (Lines{"failed to write to registry key SOFTWARE\\QelTest\\Store\\s\\k (5)"}));
  }
  // This success, outside the fault scope, rearms the log, so the next failure adds a second line,
  // this time naming subkey t.
  store.Write(L"s", L"k", Value(std::int32_t{4}));
  {
    p::testing::failure_scope faults;
    p::testing::inject_failure("RegSetValueExW", p::ERROR_ACCESS_DENIED, 1, "Store");
    EXPECT_EQ(ThrownCode([&] { store.Write(L"t", L"k", Value(std::int32_t{5})); }), 5);
  }
  EXPECT_EQ(failures().size(), 2u);
  EXPECT_EQ(failures().back(), "failed to write to registry key SOFTWARE\\QelTest\\Store\\t\\k (5)");
  EXPECT_EQ(store.Read(L"s", L"k"), Value(std::uint32_t{4}));
}

TEST(RegistryAccessor, AStoreKeyDeletedByAnotherProgramIsCreatedAgainByAWrite) {
  QuietRegistryAccessor quiet;
  RegistryAccessor& store = quiet.accessor;
  // The missing key must not be remembered as missing, or the read after the first write would
  // also find nothing.
  EXPECT_FALSE(store.Read(L"s", L"k"));  // no store key yet
  store.Write(L"s", L"k", Value(std::wstring(L"first")));
  EXPECT_EQ(store.Read(L"s", L"k"), Value(std::wstring(L"first")));
  // By now the accessor has read and written through handles on this key. Deleting it makes those
  // handles useless, and the next calls must notice that themselves, since no watch runs.
  RegTool("del " + AccessorKeyArg());
  EXPECT_FALSE(store.Read(L"s", L"k"));
  EXPECT_TRUE(store.Enumerate(L"s").empty());
  store.Write(L"s", L"k", Value(std::wstring(L"again")));
  // regtool opens the key by its path, so this shows that a new key was made there and the write
  // did not go to the deleted one.
  EXPECT_EQ(RegTool("get " + AccessorKeyArg("s") + " k"), "again\n");
  EXPECT_EQ(store.Read(L"s", L"k"), Value(std::wstring(L"again")));
}

TEST(RegistryAccessor, NothingIsOpenedOrStartedBeforeTheFirstOperation) {
  // Counting begins before the accessor exists and ends after its destructor, so an open during
  // construction, while setting the callback or during destruction would show.
  p::testing::call_counter opens("RegOpenKeyExW", "QelTest");
  {
    // Not the quiet fixture: the watch stays enabled, so nothing but the lack of an operation
    // keeps it from starting.
    RegistryAccessor store(p::HKEY_LOCAL_MACHINE, kAccessorStorePath);
    settings::testing::ChangeRecorder recorder;
    store.SetChangeCallback(recorder.callback());
  }
  EXPECT_EQ(opens.count(), 0);
}

}  // namespace
}  // namespace qel::settings_accessor
