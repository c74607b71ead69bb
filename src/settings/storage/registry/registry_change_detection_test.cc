// The registry change detection by direct calls, as the watch thread would make them, on keys
// that the test changes in the layer's registry store.
#include "settings/storage/registry/registry_change_detection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "root/registry.h"
#include "settings/storage/registry/registry_paths.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings_accessor {
namespace {

namespace p = qel::platform;
using settings_lite::Value;
using Lines = std::vector<std::string>;

constexpr const wchar_t* kDetectionPath = L"SOFTWARE\\QelTest\\Watched";

// The store key with a snapshot taken, and every distributed list recorded as one line per
// record, a "|" line after each list.
class RegistryChangeDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, kDetectionPath));
    Set(L"", L"initial", p::REG_DWORD, std::string(4, '\0'));
    detection_.on_root_key(Key(L"").get());
  }

  // A key below the store key as the watch opens it.
  static registry::opened_key Key(const std::wstring& path) {
    return registry::open_key(registry::key_location(p::HKEY_LOCAL_MACHINE, registry_paths::join(kDetectionPath, path),
                                                     registry_paths::kWatchAccess));
  }
  static void Set(const std::wstring& path, const wchar_t* name, p::DWORD type, const std::string& bytes) {
    p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, registry_paths::join(kDetectionPath, path).c_str());
    ASSERT_EQ(p::testing::set_bytes(key, name, type, bytes), 0);
    p::RegCloseKey(key);
  }
  static void SetText(const std::wstring& path, const wchar_t* name, const std::wstring& text) {
    Set(path, name, p::REG_SZ, p::testing::utf16z(text));
  }
  static void Delete(const std::wstring& path, const wchar_t* name) {
    registry::delete_value(registry::key_location(p::HKEY_LOCAL_MACHINE, registry_paths::join(kDetectionPath, path)),
                           name);
  }
  void ValuesChanged(const std::wstring& path) { detection_.on_value_changed(path, Key(path).get()); }
  Lines Take() { return std::exchange(lines_, {}); }

  Lines lines_;
  registry_value_change_detection detection_{[this](const ChangeRecords& records) {
    for (const Change::Record& record : records)
      lines_.push_back(std::string(settings::testing::shown_type(record.type)) + " " + root::to_narrow(record.section) +
                       "\\" + root::to_narrow(record.key) + " " + settings::testing::shown_value(record.value));
    lines_.push_back("|");
  }};
};

TEST_F(RegistryChangeDetection, ValuesOfOtherProgramsAreAddedModifiedAndRemoved) {
  EXPECT_TRUE(Take().empty());  // the snapshot reports nothing
  SetText(L"", L"new", L"x");
  Set(L"", L"initial", p::REG_DWORD, std::string("\x07\0\0\0", 4));
  ValuesChanged(L"");
  EXPECT_EQ(Take(), (Lines{"modified \\initial 4:7", "added \\new 7:x", "|"}));
  SetText(L"", L"new", L"x");  // the same data again
  ValuesChanged(L"");
  EXPECT_TRUE(Take().empty());
  Delete(L"", L"new");
  Delete(L"", L"initial");
  ValuesChanged(L"");
  EXPECT_EQ(Take(), (Lines{"removed \\initial empty", "removed \\new empty", "|"}));
}

TEST_F(RegistryChangeDetection, OwnWritesAndDeletionsAreNotReportedAgain) {
  // What the accessor does: change the registry, then record the change.
  Set(L"", L"own", p::REG_DWORD, std::string("\x01\0\0\0", 4));
  detection_.record_own_changes({{ChangeType::added, L"", L"own", Value(true)}});
  ValuesChanged(L"");
  Delete(L"", L"initial");
  detection_.record_own_changes({{ChangeType::removed, L"", L"initial", Value()}});
  ValuesChanged(L"");
  EXPECT_TRUE(Take().empty());
  // Another program's change of another value of the same key still counts.
  SetText(L"", L"other", L"o");
  ValuesChanged(L"");
  EXPECT_EQ(Take(), (Lines{"added \\other 7:o", "|"}));

  // An own write into a new nested section: the new subtree does not report it again.
  SetText(L"n\\m", L"deep", L"d");
  detection_.record_own_changes({{ChangeType::added, L"n/m", L"deep", Value(std::wstring(L"d"))}});
  detection_.on_key_added(L"n", Key(L"n").get());
  ValuesChanged(L"n\\m");
  EXPECT_TRUE(Take().empty());
  // An own section deletion.
  registry::delete_key(registry::key_location(p::HKEY_LOCAL_MACHINE, registry_paths::join(kDetectionPath, L"n")),
                       false);
  detection_.record_own_changes({{ChangeType::removed, L"n/m", L"deep", Value()}});
  detection_.on_key_removed(L"n\\m");
  detection_.on_key_removed(L"n");
  EXPECT_TRUE(Take().empty());
}

TEST_F(RegistryChangeDetection, ExpandableStringsAndOtherTypesAreInvisible) {
  Set(L"", L"expand", p::REG_EXPAND_SZ, p::testing::utf16z(L"%PATH%"));
  Set(L"", L"none", p::REG_NONE, "");
  Set(L"", L"big", p::REG_DWORD_BIG_ENDIAN, std::string(4, '\x01'));
  ValuesChanged(L"");
  EXPECT_TRUE(Take().empty());
  Set(L"", L"expand", p::REG_SZ, p::testing::utf16z(L"now a string"));
  ValuesChanged(L"");
  EXPECT_EQ(Take(), (Lines{"added \\expand 7:now a string", "|"}));
}

TEST_F(RegistryChangeDetection, ANewSubtreeIsReportedOnceTheSubkeysValuesFirst) {
  SetText(L"sub", L"first", L"1");
  SetText(L"sub", L"second", L"2");
  SetText(L"sub\\deeper", L"third", L"3");
  detection_.on_key_added(L"sub", Key(L"sub").get());
  EXPECT_EQ(Take(), (Lines{"added sub\\first 7:1", "added sub\\second 7:2", "added sub/deeper\\third 7:3", "|"}));
  log::test::log_capture capture;
  detection_.on_key_added(L"sub", Key(L"sub").get());
  detection_.on_key_added(L"sub\\deeper", Key(L"sub\\deeper").get());
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(capture.messages("warning", "reg_access"),
            (Lines{"key already cached for path sub", "key already cached for path sub\\deeper"}));
  // The whole tree goes: each value once, whatever order the removals come in.
  detection_.on_key_removed(L"sub\\deeper");
  detection_.on_key_removed(L"sub");
  detection_.on_key_removed(L"sub");
  EXPECT_EQ(Take(), (Lines{"removed sub/deeper\\third empty", "|", "removed sub\\first empty",
                           "removed sub\\second empty", "|"}));
  EXPECT_EQ(capture.messages("warning", "reg_access").back(), "none of the cached keys matched for deletion of sub");
  // The store key itself: only its own values.
  SetText(L"kept", L"v", L"k");
  detection_.on_key_added(L"kept", Key(L"kept").get());
  Take();
  detection_.on_key_removed(L"");
  EXPECT_EQ(Take(), (Lines{"removed \\initial empty", "|"}));
  detection_.on_key_removed(L"kept");
  EXPECT_EQ(Take(), (Lines{"removed kept\\v empty", "|"}));
}

TEST_F(RegistryChangeDetection, ShortNumbersAreZeroExtended) {
  Set(L"", L"short", p::REG_DWORD, std::string("\x34\x12", 2));
  Set(L"", L"q", p::REG_QWORD, std::string("\x01", 1));
  Set(L"", L"empty", p::REG_QWORD, "");
  ValuesChanged(L"");
  EXPECT_EQ(Take(), (Lines{"added \\short 4:4660", "added \\q 5:1", "added \\empty 5:0", "|"}));
}

TEST_F(RegistryChangeDetection, AValueVanishingWhileTheKeyIsReadLeavesTheComparisonToItsOwnSignal) {
  SetText(L"", L"second", L"2");
  ValuesChanged(L"");
  Take();
  Delete(L"", L"second");
  {
    // The listing still holds the value when the query no longer finds it.
    p::testing::failure_scope faults;
    p::testing::inject_failure("RegQueryMultipleValuesW", p::ERROR_FILE_NOT_FOUND);
    ValuesChanged(L"");
  }
  EXPECT_TRUE(Take().empty());
  ValuesChanged(L"");  // the signal of the deletion
  EXPECT_EQ(Take(), (Lines{"removed \\second empty", "|"}));
}

TEST_F(RegistryChangeDetection, EventsAboutUnknownKeysChangeNothingAndCallbackErrorsStayInside) {
  log::test::log_capture capture;
  p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\QelTest\\Watched\\unknown"));
  detection_.on_value_changed(L"unknown", Key(L"unknown").get());
  EXPECT_TRUE(capture.contains("warning", "received value changed notification for a key(unknown) that is not cached"));
  EXPECT_TRUE(Take().empty());

  registry_value_change_detection failing([](const ChangeRecords&) { throw std::runtime_error("subscriber broke"); });
  failing.on_root_key(Key(L"").get());
  SetText(L"", L"x", L"1");
  EXPECT_NO_THROW(failing.on_value_changed(L"", Key(L"").get()));
  EXPECT_TRUE(capture.contains("error", "Exception caught while distributing registry change notification"));
  registry_value_change_detection unset(nullptr);
  unset.on_root_key(Key(L"").get());
  SetText(L"", L"y", L"1");
  EXPECT_NO_THROW(unset.on_value_changed(L"", Key(L"").get()));
}

TEST_F(RegistryChangeDetection, ARebuildReplacesTheSnapshot) {
  SetText(L"gone", L"v", L"1");
  detection_.on_key_added(L"gone", Key(L"gone").get());
  Take();
  // While the watch is broken: a key goes, a value comes; nobody is told.
  registry::delete_key(registry::key_location(p::HKEY_LOCAL_MACHINE, registry_paths::join(kDetectionPath, L"gone")),
                       false);
  SetText(L"", L"while broken", L"b");
  detection_.on_root_key(Key(L"").get());  // a new build of the watch
  SetText(L"gone", L"v", L"2");
  detection_.on_key_added(L"gone", Key(L"gone").get());
  EXPECT_EQ(Take(), (Lines{"added gone\\v 7:2", "|"}));
  ValuesChanged(L"");
  EXPECT_TRUE(Take().empty());
  Delete(L"", L"while broken");
  ValuesChanged(L"");
  EXPECT_EQ(Take(), (Lines{"removed \\while broken empty", "|"}));
}

}  // namespace
}  // namespace qel::settings_accessor
