/*
 * Exercises the shared rules of a settings module through SettingsDouble: how failures become
 * return codes and log entries, how buffers and texts are checked, how defaults, modes and path
 * rewriting behave, and how watchers hear of changes. Each test builds its own module, stores
 * values with Set where it needs them, calls the public operations and compares the returned code,
 * the out parameter and the captured log. Out variables start with a recognisable value, so that a
 * write on a failed call shows. ScriptedModule throws from inside an operation's body, and
 * CountingReads shows which calls arrive through virtual dispatch.
 */
#include "settings/module/settings_module_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "root/text.h"
#include "settings/property_error.h"
#include "settings/testing/settings_double.h"
#include "settings/testing/test_support.h"

namespace qel::settings {
namespace {

using testing::SettingsDouble;

constexpr const wchar_t* kCommunity = L"wzcfg://settings/Common/PropertyCommunity";

// The double with a failure to raise in every body, and the change signals within reach.
class ScriptedModule : public SettingsDouble {
 public:
  std::function<void()> fail;  // called at the start of every body when set

  using SettingsDouble::NotifyTextChanged;

 protected:
  // A throwing fail leaves before the double's body runs, so out keeps its value; with fail empty
  // the call goes straight on to the double. Overriding these overloads hides the inherited ones
  // of the same name, which is why the class ends with using-declarations.
  std::uint32_t ReadProperty(const PropertyPath& path, std::int32_t& out) override {
    if (fail) fail();
    return SettingsDouble::ReadProperty(path, out);
  }
  std::uint32_t ReadProperty(const PropertyPath& path, std::wstring& out) override {
    if (fail) fail();
    return SettingsDouble::ReadProperty(path, out);
  }
  std::uint32_t WriteProperty(const PropertyPath& path, std::int32_t value) override {
    if (fail) fail();
    return SettingsDouble::WriteProperty(path, value);
  }
  std::uint32_t ListProperties(const PropertyPath& path, StringList& out) override {
    if (fail) fail();
    return SettingsDouble::ListProperties(path, out);
  }
  // The provider bodies scripted here take std::int32_t, so a test that wants a provider operation
  // to fail must use an int32 variable or value.
  std::uint32_t ReadProviderProperty(const wchar_t* provider, const PropertyPath& path, std::int32_t& out) override {
    if (fail) fail();
    return SettingsDouble::ReadProviderProperty(provider, path, out);
  }
  std::uint32_t WriteProviderProperty(const wchar_t* provider, const PropertyPath& path, std::int32_t value) override {
    if (fail) fail();
    return SettingsDouble::WriteProviderProperty(provider, path, value);
  }
  using SettingsDouble::ListProperties;
  using SettingsDouble::ReadProperty;
  using SettingsDouble::ReadProviderProperty;
  using SettingsDouble::WriteProperty;
  using SettingsDouble::WriteProviderProperty;
};

// One row of the exception table: raise throws, code is what the operation must return for it, and
// name labels the row in a failure report.
struct failure_case {
  const char* name;
  std::function<void()> raise;
  std::uint32_t code;
  const char* described;  // part of the logged exception
};

TEST(SettingsModuleBase, FailureRuleTurnsExceptionsIntoCodes) {
  // An exception with a code of its own hands it on: 4317, 1804 and 50 come back unchanged, and -1
  // comes back as the unsigned 0xFFFFFFFF. A property_error without a code and a plain
  // runtime_error give that same 0xFFFFFFFF.
  const failure_case cases[] = {
      {"property_error 4317", [] { throw exceptions::property_error(4317, L"Path is not valid"); }, 4317,
       "Path is not valid"},
      {"property_error without code", [] { throw exceptions::property_error(L"no code"); }, 0xFFFFFFFF, "no code"},
      {"error -1", [] { throw exceptions::error(-1, "minus one"); }, 0xFFFFFFFF, "minus one"},
      {"store error", [] { throw exceptions::error(1804, "conversion"); }, 1804, "conversion"},
      {"fatal", [] { throw exceptions::fatal(50, "broken"); }, 50, "broken"},
      {"runtime_error", [] { throw std::runtime_error("plain"); }, 0xFFFFFFFF, "plain"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModule module;
    // The value exists, so without the throw the read would succeed and store 1. An untouched 42
    // therefore shows that the failure came before out was written.
    module.Set(kCommunity, 1);
    module.fail = c.raise;
    // One capture per row, started after the setup, so the count below belongs to the two reads of
    // this row.
    log::test::log_capture capture;
    std::int32_t value = 42;
    EXPECT_EQ(module.GetProperty(PropertyPath(kCommunity), value), c.code);
    EXPECT_EQ(value, 42);
    // The text overload must follow the same rule as the PropertyPath overload; each logs its own
    // failure once, which makes two errors.
    EXPECT_EQ(module.GetProperty(kCommunity, value), c.code);
    EXPECT_EQ(value, 42);
    const auto errors = capture.messages("error", "settings");
    // Fatal on purpose: the next lines index errors[0], which must not happen on an empty list.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("Error getting property"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.described), std::string::npos) << errors[0];
  }
}

TEST(SettingsModuleBase, ExceptionsOutsideStdExceptionPassToTheCaller) {
  ScriptedModule module;
  // An int is no std::exception and carries neither a code nor a description, so the operation
  // lets it through instead of returning a value.
  module.fail = [] { throw 7; };
  std::int32_t value = 0;
  EXPECT_THROW(module.GetProperty(kCommunity, value), int);
}

TEST(SettingsModuleBase, EachOperationLogsItsOwnText) {
  ScriptedModule module;
  module.fail = [] { throw std::runtime_error("fails"); };
  std::int32_t number = 0;
  StringList list;
  // The operations sit in lambdas so that one helper can run them all. The std::int32_t arguments
  // select the int32 overloads, whose bodies ScriptedModule makes throw.
  const std::pair<const char*, std::function<std::uint32_t()>> cases[] = {
      {"Error getting property", [&] { return module.GetProperty(kCommunity, number); }},
      {"Error setting property", [&] { return module.SetProperty(kCommunity, std::int32_t{1}); }},
      {"Error setting property", [&] { return module.SetProperty(PropertyPath(kCommunity), std::int32_t{1}); }},
      {"Error enumerating properties", [&] { return module.EnumerateProperties(PropertyPath(kCommunity), list); }},
      {"Error getting provider property", [&] { return module.GetProviderProperty(L"p", kCommunity, number); }},
      {"Error setting provider property", [&] { return module.SetProviderProperty(L"p", kCommunity, 1); }},
  };
  // A runtime_error has no code, so the return value is the same for all rows and the logged text
  // is what tells the operations apart.
  for (const auto& [text, operation] : cases) test::expect_one_logged_failure(text, operation, 0xFFFFFFFFu);
}

TEST(SettingsModuleBase, CallerBufferGetsTheValueCutToSize) {
  SettingsDouble module;
  module.Set(kCommunity, std::wstring(L"abcde"));
  struct buffer_case {
    std::size_t size;
    std::uint32_t code;
    std::wstring contents;
  };
  // The size counts the terminator, so "abcde" needs 6. Size 5 gives "abcd" and 122, size 6 gives
  // the whole text and 0, and size 1 has room for the terminator alone: an empty text and 122.
  const buffer_case cases[] = {{5, 122, L"abcd"}, {6, 0, L"abcde"}, {1, 122, L""}, {32, 0, L"abcde"}};
  for (const buffer_case& c : cases) {
    SCOPED_TRACE(c.size);
    // Filled with '#' and holding no zero, so the terminator that ends the text below is one that
    // GetProperty wrote.
    std::vector<wchar_t> buffer(c.size + 1, L'#');
    EXPECT_EQ(module.GetProperty(PropertyPath(kCommunity), buffer.data(), c.size), c.code);
    EXPECT_EQ(std::wstring(buffer.data()), c.contents);
    std::vector<wchar_t> by_text(c.size + 1, L'#');
    EXPECT_EQ(module.GetProperty(kCommunity, by_text.data(), c.size), c.code);
    EXPECT_EQ(std::wstring(by_text.data()), c.contents);
  }
}

TEST(SettingsModuleBase, NullOrEmptyBufferIs87BeforeAnythingIsRead) {
  SettingsDouble module;
  module.Set(kCommunity, std::wstring(L"abcde"));
  log::test::log_capture capture;
  // Known contents, so a refused call that still emptied or filled the buffer would show in the
  // comparison with "xyz".
  wchar_t buffer[4] = {L'x', L'y', L'z', 0};
  // The cast gives the null the type wchar_t*, which selects the caller-buffer overload.
  EXPECT_EQ(module.GetProperty(kCommunity, static_cast<wchar_t*>(nullptr), 4), 87u);
  EXPECT_EQ(module.GetProperty(kCommunity, buffer, 0), 87u);
  EXPECT_EQ(module.GetProperty(PropertyPath(kCommunity), buffer, 0), 87u);
  EXPECT_EQ(module.GetIniProperty(L"f.ini", L"s", L"k", buffer, 0), 87u);
  // No read was counted, so the four refusals above came from the argument check and not from the
  // store.
  EXPECT_EQ(module.ReadCount(), 0u);
  EXPECT_EQ(std::wstring(buffer), L"xyz");
  // A failed read leaves the buffer as it was.
  EXPECT_EQ(module.GetProperty(L"wzcfg://settings/Common/Missing", buffer, 4), 3u);
  EXPECT_EQ(std::wstring(buffer), L"xyz");
}

// An empty file, section, key or provider text is refused as a null one is: 87 before the
// operation's body runs (the double would answer 3 or 50 from there).
TEST(SettingsModuleBase, EmptyRequiredTextsAreRefusedLikeNullOnes) {
  SettingsDouble module;
  std::int32_t number = 4;
  // Each row has a single empty required text beside usable ones, so a wrong code points at the
  // check for that text. The null key in the DeleteIniProperty rows is no reason for refusal,
  // since it asks for the whole section.
  const std::function<std::uint32_t()> operations[] = {
      [&] { return module.GetIniProperty(L"", L"s", L"k", number); },
      [&] { return module.GetIniProperty(L"f.ini", L"", L"k", number); },
      [&] { return module.GetIniProperty(L"f.ini", L"s", L"", number); },
      [&] { return module.SetIniProperty(L"", L"s", L"k", std::int32_t{1}); },
      [&] { return module.SetIniProperty(L"f.ini", L"", L"k", std::int32_t{1}); },
      [&] { return module.SetIniProperty(L"f.ini", L"s", L"", std::int32_t{1}); },
      [&] { return module.DeleteIniProperty(L"", L"s", nullptr); },
      [&] { return module.DeleteIniProperty(L"f.ini", L"", nullptr); },
      [&] { return module.DeleteKnownStoreProperty(0, L"", nullptr); },
      [&] { return module.GetProviderProperty(L"", kCommunity, number); },
      [&] { return module.SetProviderProperty(L"", kCommunity, std::int32_t{1}); },
      [&] { return module.SetProviderProperty(L"", kCommunity, L"v"); },
  };
  for (std::size_t i = 0; i < std::size(operations); ++i) {
    // The lambdas carry no name, so the index is what identifies a failing row.
    SCOPED_TRACE(i);
    EXPECT_EQ(operations[i](), 87u);
  }
  EXPECT_EQ(number, 4);
  EXPECT_EQ(module.ReadCount(), 0u);
  // An empty key of a delete means the whole section, as a null one does: the body runs.
  EXPECT_EQ(module.DeleteIniProperty(L"f.ini", L"s", L""), 50u);
}

TEST(SettingsModuleBase, BoolReadIsNonZero) {
  SettingsDouble module;
  // Any non-zero integer has to read as true, hence 7 and not 1, which a comparison with 1 would
  // also pass.
  module.Set(L"wzcfg://settings/CrashGuard/DumpFirstChance", 7);
  module.Set(L"wzcfg://settings/CrashGuard/Off", 0);
  bool value = false;
  EXPECT_EQ(module.GetProperty(L"wzcfg://settings/CrashGuard/DumpFirstChance", value), 0u);
  EXPECT_TRUE(value);
  EXPECT_EQ(module.GetProperty(PropertyPath(L"wzcfg://settings/CrashGuard/Off"), value), 0u);
  EXPECT_FALSE(value);
  // Set to true again so that a failed read which wrote false would be noticed.
  value = true;
  EXPECT_EQ(module.GetProperty(L"wzcfg://settings/CrashGuard/Missing", value), 3u);
  EXPECT_TRUE(value);
}

TEST(SettingsModuleBase, NullPathTextIsThePropertyErrorsCode) {
  SettingsDouble module;
  log::test::log_capture capture;
  std::int32_t value = 5;
  // The text is turned into a PropertyPath inside the guarded part of the operation, so the
  // conversion's exception becomes a code and a log entry, and value stays 5.
  EXPECT_EQ(module.GetProperty(static_cast<const wchar_t*>(nullptr), value), 0xFFFFFFFFu);
  EXPECT_EQ(value, 5);
  const auto errors = capture.messages("error", "settings");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Error getting property"), std::string::npos);
  EXPECT_NE(errors[0].find("nullptr may not be converted to PropertyPath"), std::string::npos) << errors[0];
  // A read with a default treats the bad path like any other failed read and answers 9.
  EXPECT_EQ(module.GetPropertyOrDefault(static_cast<const wchar_t*>(nullptr), std::int32_t{9}), 9);
  EXPECT_EQ(module.SetProperty(static_cast<const wchar_t*>(nullptr), std::int32_t{9}), 0xFFFFFFFFu);
  EXPECT_EQ(module.DeleteProperty(static_cast<const wchar_t*>(nullptr)), 0xFFFFFFFFu);
  // SetDefault has no guard, so here the same conversion error reaches the caller as an exception.
  EXPECT_THROW(module.SetDefault(static_cast<const wchar_t*>(nullptr), std::int32_t{1}), exceptions::property_error);
}

TEST(SettingsModuleBase, ReadsWithADefaultGiveTheValueOrTheDefault) {
  SettingsDouble module;
  // A stored 0 must be told apart from a missing value: the reads below answer 0 and not their
  // default 1.
  module.Set(kCommunity, 0);
  module.Set(L"wzdef://config/Common/VersionType", std::wstring(L"Internal"));
  EXPECT_EQ(module.GetPropertyOrDefault(kCommunity, std::int32_t{1}), 0);
  // The value was stored as a 32-bit integer; asking with an std::int64_t default still finds it,
  // because integer widths convert.
  EXPECT_EQ(module.GetPropertyOrDefault(PropertyPath(kCommunity), std::int64_t{1}), 0);
  EXPECT_EQ(module.GetPropertyOrDefault(L"wzcfg://settings/Common/Missing", std::int32_t{1}), 1);
  // Other pieces spell the section "common": the stores ignore case.
  EXPECT_EQ(module.GetPropertyOrDefault(L"wzdef://config/common/VersionType", L""), L"Internal");
  // A null default text is accepted and comes back as an empty string.
  EXPECT_EQ(module.GetPropertyOrDefault(L"wzdef://config/common/Missing", static_cast<const wchar_t*>(nullptr)), L"");
  EXPECT_EQ(module.GetPropertyOrDefault(L"wzdef://config/common/Missing", StringList{L"a"}), StringList{L"a"});
  // The extra parentheses keep the comma in Blob{1, 2} from splitting the macro's arguments.
  EXPECT_EQ(module.GetPropertyOrDefault(L"wzdef://config/common/Missing", Blob{1, 2}), (Blob{1, 2}));
  // A value of another kind is a failed read: the default stays.
  EXPECT_EQ(module.GetPropertyOrDefault(L"wzdef://config/Common/VersionType", std::int32_t{3}), 3);
}

// An implementation whose typed read counts: the delegating operations reach it.
class CountingReads : public SettingsDouble {
 public:
  int int32_reads = 0;
  // Counts and then forwards, so results stay those of the double. The using-declaration after it
  // keeps the other GetProperty overloads visible.
  std::uint32_t GetProperty(const PropertyPath& path, std::int32_t& out) override {
    ++int32_reads;
    return SettingsDouble::GetProperty(path, out);
  }
  using SettingsDouble::GetProperty;
};

TEST(SettingsModuleBase, DelegatingOperationsCallThroughTheInterface) {
  CountingReads module;
  module.Set(kCommunity, 4);
  // Called through the interface, as a client would. If GetPropertyOrDefault went past the virtual
  // GetProperty to the body, the count would stay 0.
  ISettingsModule& settings = module;
  EXPECT_EQ(settings.GetPropertyOrDefault(kCommunity, std::int32_t{1}), 4);
  EXPECT_EQ(settings.GetPropertyOrDefault(PropertyPath(kCommunity), std::int32_t{1}), 4);
  // One typed read for the text overload and one for the PropertyPath overload.
  EXPECT_EQ(module.int32_reads, 2);
}

// A second default of a path replaces the first (183); SettingsModule reads it back.
TEST(SettingsModuleBase, DefaultsAreReplacedAndRemovedOnce) {
  SettingsDouble module;
  const PropertyPath path(L"wzdef://config/Common/DumpReporting");
  EXPECT_EQ(module.SetDefault(path, std::int32_t{1}), 0u);
  // 183 reports that a default was already there, yet the call has replaced it, so this code is
  // not a failure.
  EXPECT_EQ(module.SetDefault(path, std::int32_t{2}), 183u);
  // Section and key are compared without regard to case, and the new default may be of another
  // kind than the old. The scheme is stricter: "WZDEF" further down throws.
  EXPECT_EQ(module.SetDefault(L"wzdef://config/common/dumpreporting", std::wstring(L"x")), 183u);
  EXPECT_EQ(module.SetDefault(L"bexaldef://config/Common/Other", StringList{L"a;b", L"c\\"}), 0u);
  // Answers 183 because the "bexaldef" path of the line above was rewritten to "wzdef" and so
  // names the same default.
  EXPECT_EQ(module.SetDefault(L"wzdef://config/Common/Other", std::int64_t{5}), 183u);
  EXPECT_EQ(module.RemoveDefault(L"wzdef://config/Common/DumpReporting"), 0u);
  // Two replacements left no older default behind: one removal empties the path, and the second
  // finds nothing and gives 1168.
  EXPECT_EQ(module.RemoveDefault(L"wzdef://config/Common/DumpReporting"), 1168u);
  EXPECT_EQ(module.RemoveDefault(L"wzdef://config/COMMON/OTHER"), 0u);
  EXPECT_EQ(module.RemoveDefault(L"wzdef://config/Common/Other"), 1168u);
  // The default operations are not guarded.
  EXPECT_THROW(module.SetDefault(L"WZDEF://config/Common/X", std::int32_t{1}), exceptions::property_error);
  EXPECT_THROW(module.RemoveDefault(nullptr), exceptions::property_error);
}

TEST(SettingsModuleBase, ProviderOperationsNeedModeBit8) {
  SettingsDouble module;
  // A combination that lacks the bit for provider properties, so the calls below are refused with
  // 10 before any value is looked up.
  module.SetIntegrationMode(Mode(ModeLocalStores | ModeClient | ModeServe));
  std::int32_t number = 6;
  wchar_t buffer[3] = {L'a', L'b', 0};
  EXPECT_EQ(module.GetProviderProperty(L"p", kCommunity, number), 10u);
  EXPECT_EQ(number, 6);
  // Unlike GetProperty, whose failed read leaves the caller's buffer alone, this overload empties
  // the buffer even when the mode refuses the call.
  EXPECT_EQ(module.GetProviderProperty(L"p", kCommunity, buffer, 3), 10u);
  EXPECT_EQ(buffer[0], L'\0');  // emptied first
  EXPECT_EQ(module.SetProviderProperty(L"p", kCommunity, 1), 10u);
  EXPECT_EQ(module.SetProviderProperty(L"p", kCommunity, L"v"), 10u);
  // This mode includes the bit, so the call now gets as far as the lookup and answers 3 for a
  // value nobody stored.
  module.SetIntegrationMode(ModeClientProcess);
  EXPECT_EQ(module.GetProviderProperty(L"p", kCommunity, number), 3u);
  // With the mode satisfied, the argument checks decide: a null provider or a null text value
  // gives 87.
  EXPECT_EQ(module.GetProviderProperty(nullptr, kCommunity, number), 87u);
  EXPECT_EQ(module.SetProviderProperty(L"p", kCommunity, static_cast<const wchar_t*>(nullptr)), 87u);
}

TEST(SettingsModuleBase, PathTextsAreRewrittenOnlyWhileModeBit8IsSet) {
  SettingsDouble module;
  module.Set(L"wzcfg://settings/Common/Key", 1);
  module.Set(L"wzdef://config/Common/Blob", Blob{7});
  std::int32_t value = 0;
  {
    log::test::log_capture capture;
    EXPECT_EQ(module.GetProperty(L"bexalcfg://bexal5/Common/Key", value), 0u);
    EXPECT_EQ(value, 1);
    // One warning for each rewritten piece: "bexalcfg" and "bexal5" make two for a single read.
    EXPECT_EQ(capture.messages("warning", "whitelabel").size(), 2u);
  }
  module.SetIntegrationMode(Mode(ModeLocalStores | ModeServe));
  {
    log::test::log_capture capture;
    // Without the bit the text is taken as it stands, so nothing is found under it: 3, and no
    // warning.
    EXPECT_EQ(module.GetProperty(L"bexalcfg://bexal5/Common/Key", value), 3u);
    EXPECT_TRUE(capture.messages("warning", "whitelabel").empty());
    // Writing a blob by text and asking whether a value is missing always rewrite.
    EXPECT_EQ(module.SetProperty(L"bexaldef://config/Common/Written", Blob{1}), 0u);
    Blob written;
    // Reading through the "wzdef" spelling proves that the write landed under the rewritten path
    // although the bit is off.
    EXPECT_EQ(module.GetProperty(L"wzdef://config/Common/Written", written), 0u);
    EXPECT_EQ(written, Blob{1});
    EXPECT_FALSE(module.IsPropertyMissing(L"bexaldef://config/Common/Written"));
    // Here only the scheme differs, so the write and the missing check add one warning each.
    EXPECT_EQ(capture.messages("warning", "whitelabel").size(), 2u);
  }
  module.SetIntegrationMode(ModeClientProcess);
  log::test::log_capture capture;
  // The blob read with a default never rewrites.
  EXPECT_EQ(module.GetPropertyOrDefault(L"bexaldef://config/Common/Blob", Blob{9}), Blob{9});
  // The stored blob can be read under its own spelling, so the default answered above came from
  // the path not being rewritten.
  EXPECT_EQ(module.GetPropertyOrDefault(L"wzdef://config/Common/Blob", Blob{9}), Blob{7});
  EXPECT_TRUE(capture.messages("warning", "whitelabel").empty());
}

// A false answer therefore has two meanings, that the value is there or that the question failed;
// the log tells which. Callers must not take false as proof that a value exists.
TEST(SettingsModuleBase, IsPropertyMissingAnswersFalseOnErrors) {
  SettingsDouble module;
  module.Set(kCommunity, 1);
  log::test::log_capture capture;
  EXPECT_FALSE(module.IsPropertyMissing(kCommunity));
  EXPECT_TRUE(module.IsPropertyMissing(L"wzcfg://settings/Common/Missing"));
  EXPECT_FALSE(module.IsPropertyMissing(nullptr));
  EXPECT_FALSE(module.IsPropertyMissing(L"nothing://settings/Common/Key"));
  EXPECT_TRUE(capture.contains("error", "Path schema points to an unknown store type"));
  // The null path and the unknown scheme log one error each. A value that is merely missing is a
  // normal answer and logs none.
  EXPECT_EQ(capture.messages("error", "settings").size(), 2u);
}

TEST(SettingsModuleBase, EnablingMarshalingNeedsTheClientBits) {
  SettingsDouble module;
  // A newly built double already has a mode that allows marshaling, so no mode has to be set
  // first.
  EXPECT_NO_THROW(module.EnableRpcMarshaling(true));
  EXPECT_TRUE(module.IsRpcMarshalingEnabled());
  module.EnableRpcMarshaling(false);
  EXPECT_FALSE(module.IsRpcMarshalingEnabled());
  // ModeClient alone and ModeProviderProperties alone are both refused, so one of these two bits
  // without the other is not enough.
  for (Mode mode : {ModeService, Mode(ModeClient), Mode(ModeProviderProperties), Mode(0)}) {
    SCOPED_TRACE(mode);
    module.SetIntegrationMode(mode);
    try {
      module.EnableRpcMarshaling(true);
      // Reached when nothing was thrown. FAIL returns from the test instead of throwing, so the
      // handler below cannot swallow it.
      FAIL();
    } catch (const exceptions::fatal& e) {
      EXPECT_EQ(e.code(), 50);
      EXPECT_STREQ(e.what(), "Cannot enable RPC marshaling into service when Bexal client integration is not set");
    }
    // The refusal comes without a change of state: marshaling is still off, and turning it off
    // again is allowed in each of these modes.
    EXPECT_FALSE(module.IsRpcMarshalingEnabled());
    EXPECT_NO_THROW(module.EnableRpcMarshaling(false));
  }
}

TEST(SettingsModuleBase, WatchingNeedsAWatchableStore) {
  ScriptedModule module;
  // One path names the registry and the other a scheme that no store has; both must be refused
  // with the same code and text.
  for (const wchar_t* path : {L"registry://LocalMachine/Software/X", L"nothing://store/Section/Key"}) {
    SCOPED_TRACE(root::to_narrow(path));
    try {
      module.WatchProperty(TextChangeCallback([](std::wstring) {}), PropertyPath(path));
      FAIL();
    } catch (const exceptions::property_error& e) {
      EXPECT_EQ(e.code(), 87);
      EXPECT_STREQ(e.what(), "Cannot watch changes in requested store");
    }
  }
  // A refused watch must leave no entry behind, or its path would be listed as watched.
  EXPECT_TRUE(module.WatchedTextPaths().empty());
}

TEST(SettingsModuleBase, WatchedPathsAreListedOnceAndGetTheirChanges) {
  ScriptedModule module;
  std::vector<std::wstring> seen;
  // A path without a key watches the whole section, so changes of the keys below it are delivered.
  const PropertyPath section(L"wzcfg://settings/Common");
  auto first = module.WatchProperty(TextChangeCallback([&](std::wstring text) { seen.push_back(text); }), section);
  auto second =
      module.WatchProperty(TextChangeCallback([&](std::wstring text) { seen.push_back(L"2 " + text); }), section);
  // The returned connection is dropped here, yet the path is still listed below: letting go of the
  // handle does not end the watch, disconnect does.
  module.WatchProperty(ValueChangeCallback([](const PropertyPath&, const settings_lite::Value&) {}),
                       PropertyPath(L"mem://store/Section"));
  // Two callbacks on one path give one entry, and text and value watchers are listed apart.
  EXPECT_EQ(module.WatchedTextPaths(), std::vector<PropertyPath>{section});
  EXPECT_EQ(module.WatchedValuePaths(), std::vector<PropertyPath>{PropertyPath(L"mem://store/Section")});
  // Matches the watched "Common" without regard to case, and the callbacks receive the text as it
  // was reported, not as it was registered.
  module.NotifyTextChanged(L"wzcfg://settings/common/Key");
  module.NotifyTextChanged(L"wzcfg://settings/Other/Key");
  // Ends the second watch alone. The first still gets the "Last" change, so seen holds three
  // texts: two from the first report and one from this last one.
  second.disconnect();
  module.NotifyTextChanged(L"wzcfg://settings/Common/Last");
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"wzcfg://settings/common/Key", L"2 wzcfg://settings/common/Key",
                                             L"wzcfg://settings/Common/Last"}));
  EXPECT_TRUE(first.connected());
}

// A peer's announcement over the bounds: a warning with the process and the count refused, once
// until the peer is released; an invalid text alone is a debug line.
TEST(SettingsModuleBase, AnAnnouncementOverTheBoundsIsAWarningWithTheProcessAndTheCountRefused) {
  // The limits are process-wide and are picked up by lists built afterwards, so they must be set
  // before the module is constructed.
  WatchList::SetLimitsOfNewLists(WatchList::Limits{.paths_per_peer = 1,
                                                   .characters_per_peer = 1000,
                                                   .paths_per_account = 1000,
                                                   .characters_per_account = 1000,
                                                   .paths_in_all = 1000,
                                                   .characters_in_all = 1000});
  ScriptedModule module;
  // Put back straight after construction, so that later tests build their lists with the usual
  // limits; this module keeps the small ones.
  WatchList::SetLimitsOfNewLists(std::nullopt);
  const log::test::log_capture log;
  const std::vector<std::wstring> texts{L"wzcfg://settings/A", L"wzcfg://settings/B", L"wzcfg://settings/C"};
  // With one path allowed per peer, A is added and B and C are refused, which gives the 2 here and
  // the "2 refused, 1 added" in the warning.
  EXPECT_EQ(module.AddAnnouncedTextPaths(42, "account", texts).over_limit, 2u);
  EXPECT_EQ(log.messages("warning", "settings"),
            std::vector<std::string>{"Announced paths of process 42: 2 refused over the limits, 1 added, 0 invalid"});
  module.AddAnnouncedTextPaths(42, "account", texts);
  // Another peer with an invalid text and nothing over the limits, so it adds no warning to the
  // count.
  module.AddAnnouncedTextPaths(7, "account", {L"garbage"});
  EXPECT_EQ(log.messages("warning", "settings").size(), 1u) << "once until the peer goes";
  module.ReleaseAnnouncedPaths(42);
  // Releasing process 42 makes its next excess worth a warning again. Value paths are held to
  // limits as well, so the same three texts bring the second one.
  module.AddAnnouncedValuePaths(42, "account", texts);
  EXPECT_EQ(log.messages("warning", "settings").size(), 2u);
}

}  // namespace
}  // namespace qel::settings
