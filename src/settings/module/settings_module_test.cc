/*
 * Checks the settings module in two roles. As a client it turns reads into requests, which scoped
 * repliers answer with a chosen value and status; as a serving module it reads ini files that the
 * tests write into the sandbox. Between the two, a child executable is run to show how the role is
 * picked at construction. The last test puts doubles behind the process's accessor and checks that
 * they nest and come off again. Outputs are preset to values that neither a reply nor a default
 * would give, so that an unwanted write shows.
 */
#include "settings/module/settings_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "log/testing/log_capture.h"
#include "mi/version_check.h"
#include "sandbox.h"
#include "settings/messages/settings_request_data.h"
#include "settings/property_error.h"
#include "settings/settings_interface.h"
#include "settings/testing/module_testing.h"
#include "settings/testing/plugin_testing.h"
#include "settings/testing/settings_double.h"
#include "settings/testing/test_support.h"

namespace qel::settings {
namespace {

constexpr const wchar_t* kCommunityPath = L"wzcfg://settings/Common/PropertyCommunity";

// Answers one request path with a fixed reply while it lives, keeping the paths it saw.
template <typename Output>
struct ScopedReplier : testing::ScopedRequestAnswer<GetPropertyOrDefaultInput, Output> {
  // The reply is captured by value, so a braced temporary at the call site may die at once. Each
  // answer assigns the whole reply, status included, which lets one replier stand for both a found
  // and a failed read.
  ScopedReplier(const char* request, Output reply)
      : testing::ScopedRequestAnswer<GetPropertyOrDefaultInput, Output>(request,
                                                                        [reply](Output& out) { out = reply; }) {}
};

// The default constructor picks the mode from the executable. This test binary counts as outside
// the service, so the module starts as a client with marshaling already on.
TEST(SettingsModule, WithoutTheExportTheProcessIsAClient) {
  EXPECT_FALSE(detail::IsRunningInsideService());
  auto module = std::make_shared<SettingsModule>();
  EXPECT_EQ(module->GetIntegrationMode(), ModeClientProcess);
  EXPECT_TRUE(module->IsRpcMarshalingEnabled());
  EXPECT_FALSE(module->IsStoreAccessLogging());
  EXPECT_NO_THROW(mi::CheckInterfaceVersion(*static_cast<ISettingsModule*>(module.get())));
}

TEST(SettingsModule, IsTheModuleBehindTheAccessor) {
  SettingsModuleInterface accessor;
  EXPECT_TRUE(accessor.IsAvailable());
  ISettingsModule* module = accessor.Get();
  ASSERT_NE(module, nullptr);
  // The cast tells the real module from a double, which would satisfy the null check as well.
  EXPECT_NE(dynamic_cast<SettingsModule*>(module), nullptr);
  EXPECT_EQ(SettingsModuleInterface().Get(), module);  // created once per process
}

// Marshaling is switched off before the mode changes, so the last check can show that the refused
// call stored nothing: EnableRpcMarshaling throws before it touches the flag.
TEST(SettingsModule, MarshalingSwitchFollowsTheMode) {
  auto module = std::make_shared<SettingsModule>();
  EXPECT_NO_THROW(module->EnableRpcMarshaling(false));  // what the application does in mode 10
  EXPECT_FALSE(module->IsRpcMarshalingEnabled());
  module->SetIntegrationMode(Mode(5));
  try {
    module->EnableRpcMarshaling(true);
    // Without this line a call that does not throw would leave the try block unnoticed and the
    // test could still pass.
    ADD_FAILURE() << "no fatal error";
  } catch (const exceptions::fatal& e) {
    EXPECT_EQ(e.code(), 50);
    EXPECT_STREQ(e.what(), "Cannot enable RPC marshaling into service when Bexal client integration is not set");
  }
  EXPECT_FALSE(module->IsRpcMarshalingEnabled());
}

// No replier lives here, so the request finds nobody to process it. The default form hides that
// from the caller and only logs it; the plain form returns 0xFFFFFFFF and leaves the output alone.
TEST(SettingsModule, UnansweredClientReadKeepsTheDefaultAndLogsTheRoutingError) {
  auto module = std::make_shared<SettingsModule>();
  log::test::log_capture capture;
  EXPECT_EQ(module->GetPropertyOrDefault(kCommunityPath, std::int32_t{1}), 1);
  const auto errors = capture.messages("error", "settings");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason is
  // looked for anywhere after it.
  EXPECT_EQ(errors[0].rfind("Error getting property", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("Request 'app.settings.GetPropertyOrDefaultInt32' was not processed. Routing parameters: "),
            std::string::npos)
      << errors[0];

  std::int32_t number = 17;
  test::expect_one_logged_failure(
      "Error getting property", [&] { return module->GetProperty(kCommunityPath, number); }, 0xFFFFFFFFu);
  EXPECT_EQ(number, 17);
  std::wstring text = L"kept";
  EXPECT_EQ(module->GetProperty(PropertyPath(L"wzdef://config/common/BuildJobName"), text), 0xFFFFFFFFu);
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(module->GetPropertyOrDefault(L"wzdef://config/Common/DumpSizeToDeleteImmediately", std::int64_t{5}), 5);
}

// Each typed read sends its own request with the path's text; status 0 gives the reply's value,
// any other status is the result and leaves the caller's output.
TEST(SettingsModule, ClientReadsTakeTheReplyValueOnlyOnStatusZero) {
  auto module = std::make_shared<SettingsModule>();
  // Status 3 means not found. The replier still sends a value with it, so a read that ignored the
  // status would be caught.
  for (std::uint32_t status : {0u, 3u}) {
    SCOPED_TRACE(status);
    const bool found = status == 0;
    {
      // Each block ends its replier before the next request type is tried, so the recorded paths
      // belong to that block alone.
      ScopedReplier<GetPropertyOrDefaultInt32Output> replier(kGetPropertyOrDefaultInt32Request, {42, status});
      std::int32_t value = 7;
      EXPECT_EQ(module->GetProperty(kCommunityPath, value), status);
      EXPECT_EQ(value, found ? 42 : 7);
      EXPECT_EQ(module->GetPropertyOrDefault(kCommunityPath, std::int32_t{1}), found ? 42 : 1);
      // A bool has no request of its own here: it travels as the Int32 request, which is why the
      // replier counts three paths. The reply 42 is not zero and reads as true; with status 3 the
      // flag stays false.
      bool flag = false;
      EXPECT_EQ(module->GetProperty(kCommunityPath, flag), status);
      EXPECT_EQ(flag, found);
      ASSERT_EQ(replier.paths().size(), 3u);
      EXPECT_EQ(replier.paths()[0], kCommunityPath);
    }
    {
      ScopedReplier<GetPropertyOrDefaultInt64Output> replier(kGetPropertyOrDefaultInt64Request,
                                                             {std::int64_t{1} << 40, status});
      // 2 to the power 40 does not fit in 32 bits, so a value narrowed on the way would not
      // compare equal.
      EXPECT_EQ(module->GetPropertyOrDefault(kCommunityPath, std::int64_t{5}), found ? std::int64_t{1} << 40 : 5);
    }
    {
      ScopedReplier<GetPropertyOrDefaultStringOutput> replier(kGetPropertyOrDefaultStringRequest, {L"value", status});
      EXPECT_EQ(module->GetPropertyOrDefault(kCommunityPath, L"default"), found ? L"value" : L"default");
      // "value" needs six places with its terminator and the buffer has four. The read copies
      // "val", ends it and returns 122, so a cut text is reported and not passed off as success.
      // With status 3 the buffer is not touched.
      wchar_t buffer[4] = L"old";
      EXPECT_EQ(module->GetProperty(kCommunityPath, buffer, 4), found ? 122u : status);
      EXPECT_EQ(std::wstring(buffer), found ? L"val" : L"old");
    }
    {
      ScopedReplier<GetPropertyOrDefaultStringVectorOutput> replier(kGetPropertyOrDefaultStringVectorRequest,
                                                                    {{L"a", L""}, status});
      // The empty last element must survive: a list of two items comes back as two, not one.
      EXPECT_EQ(module->GetPropertyOrDefault(kCommunityPath, StringList{L"d"}),
                found ? (StringList{L"a", L""}) : (StringList{L"d"}));
    }
    {
      ScopedReplier<GetPropertyOrDefaultBlobOutput> replier(kGetPropertyOrDefaultBlobRequest, {{1, 2}, status});
      EXPECT_EQ(module->GetPropertyOrDefault(kCommunityPath, Blob{9}), found ? (Blob{1, 2}) : (Blob{9}));
    }
  }
}

// The reads that start from a default and take a missing value as success (provider properties,
// task properties) see the client read itself: a reply whose status is not 0 must leave the
// default, whatever value the reply carries.
TEST(SettingsModule, ClientReadsBehindADefaultKeepItWhenTheReplyFails) {
  auto module = std::make_shared<SettingsModule>();
  const wchar_t* provider_path = L"wzcfg://***ProviderINI***/Section/Number";
  const wchar_t* task_number = L"wzcfg://settings/***TaskGUID***/Count";
  const wchar_t* task_text = L"wzcfg://settings/***TaskGUID***/Name";
  // The defaults are set under the placeholder spellings. ReadProvider looks up the default with
  // the path as given, before it puts the provider in place of the wildcard store, so a default
  // under the final path would not be found.
  ASSERT_EQ(module->SetDefault(provider_path, std::int32_t{1}), 0u);
  ASSERT_EQ(module->SetDefault(task_number, std::int64_t{2}), 0u);
  ASSERT_EQ(module->SetDefault(task_text, std::wstring(L"default")), 0u);
  ITaskProperties* tasks = module->GetTaskProperties();
  for (std::uint32_t status : {3u, 5u}) {
    SCOPED_TRACE(status);
    // ReadProvider turns 3 into 0 because the default already stands in for the missing value; any
    // other status, such as 5, is passed on.
    const std::uint32_t expected = status == 3 ? 0u : status;  // a missing value keeps the default
    ScopedReplier<GetPropertyOrDefaultInt32Output> numbers(kGetPropertyOrDefaultInt32Request, {42, status});
    ScopedReplier<GetPropertyOrDefaultInt64Output> wide_numbers(kGetPropertyOrDefaultInt64Request, {43, status});
    ScopedReplier<GetPropertyOrDefaultStringOutput> texts(kGetPropertyOrDefaultStringRequest, {L"reply", status});
    std::int32_t number = 0;
    EXPECT_EQ(module->GetProviderProperty(L"Prov", provider_path, number), expected);
    // With status 5 the provider read leaves the caller's 0, although the default was looked up
    // first. The task reads below differ: they hand out the default with either status.
    EXPECT_EQ(number, status == 3 ? 1 : 0);
    std::uint32_t dword = 0;
    EXPECT_EQ(tasks->GetTaskDwordProperty(nullptr, L"task", task_number, &dword), expected);
    EXPECT_EQ(dword, 2u);
    wchar_t buffer[16] = L"old";
    EXPECT_EQ(tasks->GetTaskStringProperty(nullptr, L"task", task_text, buffer, 16), expected);
    EXPECT_STREQ(buffer, L"default");
    // One request for each read, with the placeholder already replaced. The task's dword read
    // travels as the Int64 request, so its path appears in wide_numbers and not in numbers.
    EXPECT_EQ(numbers.paths(), (std::vector<std::wstring>{L"wzcfg://Prov/Section/Number"}));
    EXPECT_EQ(wide_numbers.paths(), (std::vector<std::wstring>{L"wzcfg://settings/task/Count"}));
    EXPECT_EQ(texts.paths(), (std::vector<std::wstring>{L"wzcfg://settings/task/Name"}));
  }
}

TEST(SettingsModule, PathsThatNameNoStoreAreNotSent) {
  auto module = std::make_shared<SettingsModule>();
  // The replier would answer with 1 and status 0, so the 4317 and the untouched 7 show that the
  // path was refused before any request was sent.
  ScopedReplier<GetPropertyOrDefaultInt32Output> replier(kGetPropertyOrDefaultInt32Request, {1, 0});
  // The three texts fail in different ways: a type that is not known, an empty store name, and a
  // text with no type at all.
  for (const wchar_t* text : {L"unknown://settings/Common/Key", L"wzcfg:///Common/Key", L"nothing"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(text)));
    std::int32_t value = 7;
    EXPECT_EQ(module->GetProperty(PropertyPath(text), value), 4317u);
    EXPECT_EQ(value, 7);
  }
  EXPECT_TRUE(replier.paths().empty());
  std::int32_t value = 7;  // a store without section and key is sent
  EXPECT_EQ(module->GetProperty(PropertyPath(L"wzcfg://settings"), value), 0u);
  ASSERT_EQ(replier.paths().size(), 1u);
  EXPECT_EQ(replier.paths()[0], L"wzcfg://settings");
}

TEST(SettingsModule, HandsOutItsMembers) {
  auto module = std::make_shared<SettingsModule>();
  EXPECT_NE(module->GetTaskProperties(), nullptr);
  EXPECT_NE(module->GetPropertyRpcConnector(), nullptr);
  EXPECT_EQ(module->GetStorePaths(), &module->Paths());
}

TEST(SettingsModule, StopPropertyCacheLogs) {
  auto module = std::make_shared<SettingsModule>();
  log::test::log_capture capture;
  module->StopPropertyCache();
  EXPECT_TRUE(capture.contains("info", "Property cache stopped"));
}

// A child executable that exports "IsRunningInsideBexalService" builds the module in mode 13
// and reads its own stores.
TEST(SettingsModule, AnExecutableWithTheExportRunsInsideTheService) {
  const std::string ini = qel::test::sandbox_path("probe/data");
  const std::string def = qel::test::sandbox_path("probe/Setup");
  std::filesystem::create_directories(ini);
  std::filesystem::create_directories(def);
  std::ofstream(ini + "/settings.ini") << "[Common]\nPropertyCommunity=0\n";
  // Starts at a value other than 0, so the check on the exit status cannot pass on the initial
  // value.
  int status = -1;
  const std::string output =
      qel::test::run_command(std::string(QEL_SETTINGS_SERVICE_MODE_PROBE) + " '" + ini + "' '" + def + "'", &status);
  EXPECT_EQ(status, 0) << output;
  // The whole output is compared, so the probe must print exactly these lines in this order. 50 is
  // the code of the fatal error EnableRpcMarshaling raises in a mode that does not allow
  // marshaling.
  EXPECT_EQ(output,
            "inside 1\n"
            "mode 13\n"
            "marshaling 0\n"
            "enable fatal 50\n"
            "read 0 0\n"
            "default 0\n");
}

// ---- A module that serves its stores (mode 13), over stores in the sandbox ----

using ServingModule = testing::SandboxStores;

TEST_F(ServingModule, SecondDefaultReplacesTheFirstAndIsReadBack) {
  WriteFile(ini_, "settings.ini", "[Common]\r\nStored=7\r\n");
  auto module = MakeModule<SettingsModule>(ModeService);
  const wchar_t* path = L"wzcfg://settings/Common/Defaulted";
  std::int32_t number = -1;
  EXPECT_EQ(module->GetProperty(path, number), 3u);
  EXPECT_EQ(module->SetDefault(path, std::int32_t{1}), 0u);
  EXPECT_EQ(module->GetProperty(path, number), 0u);
  EXPECT_EQ(number, 1);
  // 183 is not a refusal: the new default is in place, as the next read shows. The default was set
  // as 64 bits and is read as 32, which works because the table keeps defaults as text.
  EXPECT_EQ(module->SetDefault(PropertyPath(path), std::int64_t{2}), 183u);
  EXPECT_EQ(module->GetProperty(path, number), 0u);
  EXPECT_EQ(number, 2);
  // The older spelling of type and store reaches the same default, so the result is 2 and not the
  // fallback 9.
  EXPECT_EQ(module->GetPropertyOrDefault(L"bexalcfg://bexal5/Common/Defaulted", std::int32_t{9}), 2);
  EXPECT_TRUE(module->IsPropertyMissing(path));  // only a default holds it
  EXPECT_EQ(module->RemoveDefault(path), 0u);
  EXPECT_EQ(module->RemoveDefault(path), 1168u);
  EXPECT_EQ(module->GetProperty(path, number), 3u);
  // The failed read leaves the 2 from the read before.
  EXPECT_EQ(number, 2);
  // A store value wins over a default.
  EXPECT_EQ(module->SetDefault(L"wzcfg://settings/Common/Stored", std::int32_t{1}), 0u);
  EXPECT_EQ(module->GetPropertyOrDefault(L"wzcfg://settings/Common/Stored", std::int32_t{9}), 7);
  // An invalid path raises here, while GetProperty returns 4317 for one. StoreDefault asks for the
  // path's text first, so nothing reaches the table.
  EXPECT_THROW(module->SetDefault(L"unknown://settings/Common/Key", std::int32_t{1}), exceptions::property_error);
}

TEST_F(ServingModule, RawIniFilesAreReadStraightFromTheFile) {
  // In the file the list reads a;b\;c, where the escaped semicolon belongs to the second element.
  // The read takes one pair of quotes off the text and keeps the inner pair.
  WriteFile(ini_, "raw.ini", "[Raw]\r\nText=''quoted''\r\nNumber=-5\r\nBig=1099511627776\r\nList=a;b\\;c\r\n");
  const std::wstring file = ini_ + L"/raw.ini";
  auto module = MakeModule<SettingsModule>(ModeService);
  std::wstring text;
  std::int32_t number = 0;
  std::int64_t big = 0;
  StringList list;
  wchar_t buffer[6] = L"xxxxx";
  EXPECT_EQ(module->GetIniProperty(file.c_str(), L"Raw", L"Text", text), 0u);
  EXPECT_EQ(text, L"'quoted'");
  EXPECT_EQ(module->GetIniProperty(file.c_str(), L"Raw", L"Number", number), 0u);
  EXPECT_EQ(number, -5);
  EXPECT_EQ(module->GetIniProperty(file.c_str(), L"Raw", L"Big", big), 0u);
  EXPECT_EQ(big, std::int64_t{1} << 40);
  EXPECT_EQ(module->GetIniProperty(file.c_str(), L"Raw", L"List", list), 0u);
  EXPECT_EQ(list, (StringList{L"a", L"b;c"}));
  // The text has eight characters with its quotes. Six places hold five of them and the
  // terminator, and 122 reports the cut.
  EXPECT_EQ(module->GetIniProperty(file.c_str(), L"Raw", L"Text", buffer, 6), 122u);
  EXPECT_STREQ(buffer, L"'quot");
  EXPECT_EQ(module->GetIniProperty(file.c_str(), L"Raw", L"Missing", number), 3u);
  EXPECT_EQ(number, -5);
  EXPECT_EQ(module->GetIniProperty(file.c_str(), L"Ra\nw", L"Text", text), 87u);
}

// The provider is handed over as a plain function pointer and can carry no state, so the count
// lives outside it. It is not reset, so the expected 1 holds while a single test loads this
// plugin.
struct plugin_defaults_calls {
  int provided = 0;
} defaults_calls;

std::shared_ptr<const PluginDefaults> provide_defaults() {
  ++defaults_calls.provided;
  return std::make_shared<PluginDefaults>(PluginDefaults{{L"wzcfg://settings/Plugin/Timeout", L"15000"}});
}

void load_defaults_plugin(ProductPluginRecord* record) {
  // The function's type is lost in the void pointer, so the compiler cannot notice if
  // provide_defaults no longer has the signature its caller expects.
  record->fields[kDefaultsProviderField] = reinterpret_cast<void*>(&provide_defaults);
}

TEST_F(ServingModule, ProductPluginsDefaultsAreDefaultsOfTheModule) {
  std::shared_ptr<SettingsModule> module;
  {
    // The plugin is present only while the module is built. The reads after this block show that
    // the defaults were taken over at construction.
    testing::ScopedProductPlugin plugin(&load_defaults_plugin);
    module = MakeModule<SettingsModule>(ModeService);
  }
  EXPECT_EQ(defaults_calls.provided, 1);
  EXPECT_EQ(module->GetPropertyOrDefault(L"wzcfg://settings/Plugin/Timeout", std::int32_t{0}), 15000);
  // 183 again means an entry was replaced: the plugin's default sits in the same table that
  // SetDefault writes.
  EXPECT_EQ(module->SetDefault(L"wzcfg://settings/Plugin/Timeout", std::int32_t{1}), 183u);
}

TEST(ScopedSettingsModule, PutsTheDoubleBehindTheAccessorWhileItLives) {
  ISettingsModule* module = SettingsModuleInterface().Get();
  ASSERT_NE(module, nullptr);
  auto settings_double = std::make_shared<testing::SettingsDouble>();
  settings_double->Set(kCommunityPath, 0);
  settings_double->Set(L"wzdef://config/Common/VersionType", L"Internal");
  std::int32_t community = 1;
  {
    testing::ScopedSettingsModule scope(settings_double);
    // The double is not swapped in for the accessor's module; that module forwards to it. Pointers
    // taken earlier therefore stay valid and see the double too.
    EXPECT_EQ(SettingsModuleInterface().Get(), module);  // the accessor's module stays the same
    EXPECT_EQ(module->GetProperty(kCommunityPath, community), 0u);
    EXPECT_EQ(community, 0);
    // The value was set under "Common" and is read under "common", so the double must match
    // sections without regard to case.
    EXPECT_EQ(module->GetPropertyOrDefault(L"wzdef://config/common/VersionType", L""), L"Internal");
    EXPECT_EQ(settings_double->ReadCount(), 2u);
    {
      auto inner = std::make_shared<testing::SettingsDouble>();
      testing::ScopedSettingsModule nested(inner);
      // The inner double holds no values and answers 3 itself: a miss does not fall through to the
      // outer one, whose count stays at 2.
      EXPECT_EQ(module->GetProperty(kCommunityPath, community), 3u);
      EXPECT_EQ(inner->ReadCount(), 1u);
    }
    // The end of the nested scope puts the outer double back, not an empty place. This is its
    // third read.
    EXPECT_EQ(module->GetProperty(kCommunityPath, community), 0u);
  }
  log::test::log_capture capture;
  // Set apart from the double's 0, so that the unchanged 1 proves the failed read wrote nothing.
  community = 1;
  EXPECT_EQ(module->GetProperty(kCommunityPath, community), 0xFFFFFFFFu);  // the module's own answer
  EXPECT_EQ(community, 1);
  EXPECT_EQ(settings_double->ReadCount(), 3u);
}

}  // namespace
}  // namespace qel::settings
