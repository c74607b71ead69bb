// The store paths under racing threads, and the settings module's front end end to end: the data
// folder's settings.ini, an outside edit reaching a subscriber, and config.def through the
// "wzdef://config" chain.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kalvik/paths.h"
#include "log/testing/log_capture.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/module/settings_module.h"
#include "settings/settings_config.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/store_paths.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/registry_testing.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings {
namespace {

using settings_lite::Value;

// Returns what the command printed. A non-zero exit status is recorded as a failure naming the
// command, but the test goes on. The status starts at -1, so a run that sets none fails too.
std::string RunShell(const std::string& command) {
  int status = -1;
  std::string out = test::run_command(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// The change from "first" to "second" is pending before the threads start, so whichever gets in
// first has to apply it and the other seven have to wait for it. The capture begins after the
// constructor, whose own application is therefore not counted.
TEST(StorePathsConcurrency, AChangedConfigurationIsAppliedOnceByRacingThreads) {
  const std::wstring setup = root::to_wide(test::sandbox_path("Setup"));
  testing::ConfigureStoreFolders(root::to_wide(test::sandbox_path("first")), setup);
  testing::TestDefaultsOwner owner;
  BexalStorePaths paths(owner);
  log::test::log_capture capture;
  const std::wstring second = root::to_wide(test::sandbox_path("second"));
  testing::ConfigureStoreFolders(second, setup);
  // Counts down from 8 as the threads arrive; they spin until it reaches 0, which makes their
  // calls overlap.
  std::atomic<int> waiting{8};
  std::vector<std::wstring> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting > 0) std::this_thread::yield();  // all start together
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // elements are read after the joins.
      seen[i] = paths.GetIniStoreFolder();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::wstring& folder : seen) EXPECT_EQ(folder, second + L"/");
  std::size_t applications = 0;
  // An application rebuilds the defaults chain and logs this line, so the count tells one
  // application from several. The folders alone could not, as a second application would give the
  // same ones. rfind from position 0 is a test for the prefix.
  for (const std::string& message : capture.messages("debug", "settings"))
    applications += message.rfind("Aggregating accessor for wzdef://config", 0) == 0;
  EXPECT_EQ(applications, 1u);
  const auto* settings = dynamic_cast<settings_accessor::IniAccessor*>(
      owner.front_end.storages().getAccessor(L"wzcfg", L"settings").get());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->path(), second + L"/settings.ini");
}

// The writer swaps two names of different length, with a reset after each. A reader may see no
// store or either whole path; anything else is a mix of two states and counts as torn.
TEST(StorePathsConcurrency, TheSecondaryStoreIsReadWhileItIsReplaced) {
  testing::ConfigureStoreFolders(root::to_wide(test::sandbox_path("data")), root::to_wide(test::sandbox_path("Setup")));
  testing::TestDefaultsOwner owner;
  BexalStorePaths paths(owner);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      paths.SetSecondaryStore(StoreType::Defaults, i % 2 ? L"config" : L"a rather longer store name");
      paths.ResetSecondaryStore();
    }
    done = true;
  });
  int torn = 0;
  while (!done) {
    const std::wstring text = paths.GetSecondaryStore().getRawText();
    if (!text.empty() && text != L"wzdef://config" && text != L"wzdef://a rather longer store name") ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(StorePathsConcurrency, TheFrontEndReadsTheDataFoldersSettingsIniAndConfigDef) {
  // The product's data folder inside the sandbox, set before the process first asks for it;
  // otherwise it would be the folder beside the test program.
  testing::RegTool("set 'HKLM\\" + root::to_narrow(kalvik::GetProductRegistryKey()) + "' DataFolder REG_SZ '" +
                   test::sandbox_path("data") + "'");
  const std::string data = root::to_narrow(kalvik::GetDataDirectory());
  // Has to be an ASSERT: if the data folder had been settled earlier in the process, it would lie
  // elsewhere, and the steps below would overwrite a settings.ini outside the sandbox.
  ASSERT_EQ(data, test::sandbox_path("data"));
  const std::string setup = test::sandbox_path("program/Setup");
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(setup);
  RunShell("printf '[Common]\\r\\nPropertyCommunity=1\\r\\n' > '" + data + "/settings.ini'");
  RunShell("printf '[Common]\\r\\nDumpReporting=2\\r\\n' > '" + setup + "/config.def'");
  testing::ConfigureStoreFolders(L"", root::to_wide(setup));  // the ini folder defaults to the data folder
  const auto module = std::make_shared<SettingsModule>();
  settings_lite::SettingsLite& front_end = module->GetFrontEnd();
  const settings_lite::PropertyPath community(L"wzcfg://settings/Common/PropertyCommunity");
  EXPECT_EQ(front_end.Read(community), Value(std::wstring(L"1")));
  EXPECT_EQ(front_end.Read(settings_lite::PropertyPath(L"wzdef://config/Common/DumpReporting")),
            Value(std::wstring(L"2")));
  EXPECT_EQ(module->GetStorePaths()->GetConfigDefPath(), root::to_wide(setup) + L"/config.def");

  // Declared before the subscription, whose callback holds a reference to it, and so destroyed
  // after it.
  testing::ChangeWaiter waiter;
  const auto subscription = front_end.Subscribe(
      [&waiter](settings_accessor::ChangeType type, const settings_lite::PropertyPath& path, const Value& value) {
        waiter.Add(std::string(testing::shown_type(type)) + " " + root::to_narrow(path.getRawText()) + " " +
                   testing::shown_value(value));
      },
      settings_lite::PropertyPath(L"wzcfg://settings"));
  // The new text goes to a file beside the old one and is then renamed over it. Writing in place
  // would first truncate settings.ini, and a watcher could see it empty and report the key as
  // gone.
  RunShell("printf '[Common]\\r\\nPropertyCommunity=0\\r\\n' > '" + data + "/new.ini' && mv '" + data + "/new.ini' '" +
           data + "/settings.ini'");
  // The value went from 1 to 0 under the same key, so one "modified" event is expected and no
  // removal or addition.
  EXPECT_EQ(waiter.WaitFor(1), std::vector<std::string>{"modified wzcfg://settings/Common/PropertyCommunity 7:0"});
  EXPECT_EQ(front_end.Read(community), Value(std::wstring(L"0")));
}

}  // namespace
}  // namespace qel::settings
