/*
 * Exercises the module behind SettingsModuleInterface in two states: with no delegate, where
 * operations fail and leave the caller's outputs as they were, and with a test double in the
 * delegate slot, where the same module pointer answers from the double. The module and the slot
 * are process-wide, so a test that installs a double has to put the slot back before it ends, or
 * the failures the other tests expect would not come. Failures are checked twice, by the returned
 * code and by the text captured from the "settings" log.
 */
#include "settings/provisional_settings_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/testing/log_capture.h"
#include "mi/version_check.h"
#include "settings/settings_interface.h"
#include "settings/testing/settings_double.h"
#include "settings/testing/test_support.h"

namespace qel::settings {
namespace {

// Read both with and without a double, so a different outcome comes from the delegate and not from
// the path.
constexpr const wchar_t* kCommunityPath = L"wzcfg://settings/Common/PropertyCommunity";

// The accessor is a temporary, but the pointer stays usable after it because the module belongs to
// the process.
ISettingsModule* settings_module() { return SettingsModuleInterface().Get(); }

TEST(ProvisionalSettingsModule, IsTheClientModuleBehindTheAccessor) {
  SettingsModuleInterface accessor;
  EXPECT_TRUE(accessor.IsAvailable());
  ISettingsModule* module = accessor.Get();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(SettingsModuleInterface().Get(), module);  // created once per process
  EXPECT_NO_THROW(mi::CheckInterfaceVersion(*module));
  EXPECT_EQ(module->GetStorePaths(), nullptr);
  EXPECT_EQ(module->GetTaskProperties(), nullptr);
  EXPECT_EQ(module->GetPropertyRpcConnector(), nullptr);
  // The application turns marshaling off in its client mode; that never throws.
  EXPECT_NO_THROW(module->EnableRpcMarshaling(false));
  EXPECT_FALSE(module->IsRpcMarshalingEnabled());
  EXPECT_NO_THROW(module->EnableRpcMarshaling(true));  // mode 10 has both client bits
}

TEST(ProvisionalSettingsModule, ReadsFailAsUnansweredRequestsAndKeepTheOutput) {
  ISettingsModule* module = settings_module();
  ASSERT_NE(module, nullptr);
  log::test::log_capture capture;
  // A nonzero start value shows a failed read that would clear its output.
  std::int32_t number = 17;
  EXPECT_EQ(module->GetProperty(kCommunityPath, number), 0xFFFFFFFFu);
  EXPECT_EQ(number, 17);
  std::wstring text = L"kept";
  EXPECT_EQ(module->GetProperty(PropertyPath(L"wzdef://config/common/BuildJobName"), text), 0xFFFFFFFFu);
  EXPECT_EQ(text, L"kept");
  // The third form of output, a caller's buffer with its length in characters: "kept" and its
  // terminator take 5 of the 8.
  wchar_t buffer[8] = L"kept";
  EXPECT_EQ(module->GetProperty(L"wzcfg://settings/Common/AccountUID", buffer, 8), 0xFFFFFFFFu);
  EXPECT_EQ(std::wstring(buffer), L"kept");
  const auto errors = capture.messages("error", "settings");
  ASSERT_EQ(errors.size(), 3u);
  for (const std::string& error : errors) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(error.rfind("Error getting property", 0), 0u) << error;
    EXPECT_NE(error.find("not processed"), std::string::npos) << error;
  }
}

TEST(ProvisionalSettingsModule, ReadsWithADefaultGiveTheDefault) {
  ISettingsModule* module = settings_module();
  ASSERT_NE(module, nullptr);
  log::test::log_capture capture;
  // The default's type selects the kind of read: 32-bit here, then text, then 64-bit.
  EXPECT_EQ(module->GetPropertyOrDefault(PropertyPath(StoreType::Config, L"settings", L"Common", L"PropertyCommunity"),
                                         std::int32_t{1}),
            1);
  EXPECT_EQ(module->GetPropertyOrDefault(L"wzdef://config/common/VersionType", L""), L"");
  EXPECT_EQ(module->GetPropertyOrDefault(L"wzdef://config/Common/DumpSizeToDeleteImmediately", std::int64_t{5}), 5);
  // Falling back to the default does not silence the failure: three reads, three errors.
  EXPECT_EQ(capture.messages("error", "settings").size(), 3u);
  EXPECT_TRUE(capture.contains("error", "Error getting property"));
}

TEST(ProvisionalSettingsModule, WritesDeletesAndEnumerationFailTheSameWay) {
  ISettingsModule* module = settings_module();
  ASSERT_NE(module, nullptr);
  // Deletion is logged with the text for setting, not one of its own. The lambdas refer to the
  // local module pointer, so they must run inside this test.
  const std::pair<const char*, std::function<std::uint32_t()>> cases[] = {
      {"Error setting property", [&] { return module->SetProperty(kCommunityPath, std::int32_t{0}); }},
      {"Error setting property", [&] { return module->DeleteProperty(kCommunityPath); }},
      {"Error setting property", [&] { return module->SetIniProperty(L"f.ini", L"s", L"k", std::int32_t{1}); }},
      {"Error getting property",
       [&] {
         std::int64_t value = 0;
         return module->GetIniProperty(L"f.ini", L"s", L"k", value);
       }},
      {"Error enumerating properties",
       [&] {
         StringList list;
         return module->EnumerateProperties(PropertyPath(L"wzcfg://settings/Common"), list);
       }},
      {"Error getting provider property",
       [&] {
         std::int32_t value = 0;
         return module->GetProviderProperty(L"provider", kCommunityPath, value);
       }},
  };
  for (const auto& [text, operation] : cases) test::expect_one_logged_failure(text, operation, 0xFFFFFFFFu);
}

TEST(ScopedSettingsModule, PutsTheDoubleBehindTheAccessorWhileItLives) {
  ISettingsModule* module = settings_module();
  ASSERT_NE(module, nullptr);
  auto settings_double = std::make_shared<testing::SettingsDouble>();
  settings_double->Set(kCommunityPath, 0);
  settings_double->Set(L"wzdef://config/Common/VersionType", L"Internal");
  // 2^40 does not fit in 32 bits, so a value narrowed on its way would not compare equal.
  settings_double->Set(L"wzdef://config/Common/DumpSizeToDeleteImmediately", std::int64_t{1} << 40);
  std::int32_t community = 1;
  {
    testing::ScopedSettingsModule scope(settings_double);
    EXPECT_EQ(SettingsModuleInterface().Get(), module);  // the accessor's module stays the same
    EXPECT_EQ(module->GetProperty(kCommunityPath, community), 0u);
    EXPECT_EQ(community, 0);
    // Set under "Common" and read under "common": the double must find a path whatever its case.
    EXPECT_EQ(module->GetPropertyOrDefault(L"wzdef://config/common/VersionType", L""), L"Internal");
    std::int64_t size = 0;
    EXPECT_EQ(module->GetProperty(L"wzdef://config/Common/DumpSizeToDeleteImmediately", size), 0u);
    EXPECT_EQ(size, std::int64_t{1} << 40);
    std::int32_t missing = 9;
    // The double answers an unknown path itself, with 3; without a delegate the code would be
    // 0xFFFFFFFF.
    EXPECT_EQ(module->GetProperty(L"wzdef://config/Common/DumpReporting", missing), 3u);
    EXPECT_EQ(missing, 9);
    // Four reads so far: the missing path and the read with a default count too.
    EXPECT_EQ(settings_double->ReadCount(), 4u);
    {
      auto inner = std::make_shared<testing::SettingsDouble>();
      testing::ScopedSettingsModule nested(inner);
      // The inner double is empty, and the read does not fall through to the outer one, which has
      // this path.
      EXPECT_EQ(module->GetProperty(kCommunityPath, community), 3u);
      EXPECT_EQ(inner->ReadCount(), 1u);
    }
    // Leaving the nested scope brings back the outer double, not the state without a delegate.
    EXPECT_EQ(module->GetProperty(kCommunityPath, community), 0u);
  }
  log::test::log_capture capture;
  // The last read stored 0, so the value is set to 1 again to show that the failing read leaves it
  // alone.
  community = 1;
  EXPECT_EQ(module->GetProperty(kCommunityPath, community), 0xFFFFFFFFu);
  EXPECT_EQ(community, 1);
  // Four reads before the nested scope and one after it; neither the nested read nor the last one
  // reached this double.
  EXPECT_EQ(settings_double->ReadCount(), 5u);
}

}  // namespace
}  // namespace qel::settings
