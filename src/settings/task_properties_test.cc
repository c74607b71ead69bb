// Per-task properties over the settings ini file of the sandbox, with a resource module whose
// string table holds the labels 1000 to 1003 and 1005.
#include "settings/task_properties.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/libloaderapi.h"
#include "root/text.h"
#include "settings/testing/module_testing.h"
#include "settings/testing/test_support.h"

namespace qel::settings {
namespace {

// Drives the string and 32-bit number properties of one task through the ITaskProperties of a
// service-mode module, over real stores in sandbox folders. The wildcard in a path stands for the
// task, so a default set once on the wildcard path serves a read for kTask, while a write lands
// under kTask itself. Tests write through the task interface and then look twice: at the raw text
// with Stored, and at the resolved text with ReadLabel. The fixture configures the store folders
// before it builds the module, and sets the defaults before the first read, because a path without
// one reads as 3.
constexpr const wchar_t* kTask = L"{7d3c0a52-task}";
constexpr const wchar_t* kLabel = L"wzcfg://settings/***TaskGUID***/Label";
constexpr const wchar_t* kName = L"wzcfg://settings/***TaskGUID***/Name";
constexpr const wchar_t* kCount = L"wzcfg://settings/***TaskGUID***/Count";

class TaskPropertiesTest : public testing::SandboxStores {
 protected:
  // The base SetUp comes first because it configures the folders that the module's stores use.
  void SetUp() override {
    SandboxStores::SetUp();
    module_ = MakeModule(ModeService);
    tasks_ = module_->GetTaskProperties();
    resources_ = platform::LoadLibraryW(root::to_wide(std::string(QEL_STRING_TABLE_FIXTURE)).c_str());
    ASSERT_NE(resources_, nullptr);
    ASSERT_EQ(module_->SetDefault(kLabel, std::wstring(L"Unnamed")), 0u);
    ASSERT_EQ(module_->SetDefault(kName, std::wstring(L"")), 0u);
    // The default is 8589934597, too wide for 32 bits, so a DWORD read has to cut it: the 2^33
    // part is lost and 5 remains.
    ASSERT_EQ(module_->SetDefault(kCount, (std::int64_t{1} << 33) + 5), 0u);
  }
  void TearDown() override { platform::FreeLibrary(resources_); }

  // The text stored for the task, as the store holds it.
  std::wstring Stored(const wchar_t* key) {
    std::wstring text;
    const PropertyPath path(StoreType::Config, L"settings", kTask, key);
    return module_->GetProperty(path, text) == 0 ? text : L"<none>";
  }
  // `size` counts wchar_t elements, with room for the terminator, not bytes.
  std::uint32_t ReadLabel(platform::HMODULE resources, wchar_t* buffer, std::size_t size,
                          const wchar_t* path = kLabel) {
    return tasks_->GetTaskStringProperty(resources, kTask, path, buffer, size);
  }

  std::shared_ptr<testing::CachingSettingsModule> module_;
  ITaskProperties* tasks_ = nullptr;
  platform::HMODULE resources_ = nullptr;
};

// The steps rewrite one Label key in turn, so each check of the stored text must follow its own
// write.
TEST_F(TaskPropertiesTest, ALabelEqualToAStringResourceIsStoredAsItsNumber) {
  wchar_t buffer[64];
  EXPECT_EQ(ReadLabel(resources_, buffer, 64), 0u);
  EXPECT_STREQ(buffer, L"Unnamed");  // the default
  EXPECT_EQ(tasks_->SetTaskStringProperty(resources_, kTask, kLabel, L"Scheduled backup"), 0u);
  EXPECT_EQ(Stored(L"Label"), L"*@1003");
  EXPECT_EQ(ReadLabel(resources_, buffer, 64), 0u);
  EXPECT_STREQ(buffer, L"Scheduled backup");
  EXPECT_EQ(ReadLabel(nullptr, buffer, 64), 0u);  // without the module: the stored text
  EXPECT_STREQ(buffer, L"*@1003");
  // The search ends at the first string that is missing: 1005 lies beyond it.
  EXPECT_EQ(tasks_->SetTaskStringProperty(resources_, kTask, kLabel, L"After a gap"), 0u);
  // This text is string 1005, but 1004 is empty and ends the search after 1003, so the text itself
  // is stored.
  EXPECT_EQ(Stored(L"Label"), L"After a gap");
  // Only labels and comments, and only with a module.
  EXPECT_EQ(tasks_->SetTaskStringProperty(resources_, kTask, kName, L"Quick scan"), 0u);
  // "Quick scan" is string 1000. As a Label with the module it would become "*@1000", so the plain
  // text shows that the key, and below the null module, prevents the lookup.
  EXPECT_EQ(Stored(L"Name"), L"Quick scan");
  EXPECT_EQ(tasks_->SetTaskStringProperty(nullptr, kTask, kLabel, L"Quick scan"), 0u);
  EXPECT_EQ(Stored(L"Label"), L"Quick scan");
  // A stored number of a resource that the module lacks keeps the stored text.
  EXPECT_EQ(
      module_->SetProperty(PropertyPath(StoreType::Config, L"settings", kTask, L"Label"), std::wstring(L"*@1004")), 0u);
  // The number was written past the task interface, which would not produce 1004. A read treats
  // that empty string as found, although the search on writing stops at it; 9999 is not found and
  // falls back.
  EXPECT_EQ(ReadLabel(resources_, buffer, 64), 0u);
  EXPECT_STREQ(buffer, L"");  // 1004 is an empty string of the table
  EXPECT_EQ(
      module_->SetProperty(PropertyPath(StoreType::Config, L"settings", kTask, L"Label"), std::wstring(L"*@9999")), 0u);
  EXPECT_EQ(ReadLabel(resources_, buffer, 64), 0u);
  EXPECT_STREQ(buffer, L"*@9999");
}

// The search for a label's or a comment's string resource begins at 1000: the first resource
// of the table names a label, one below 1000 does not.
TEST_F(TaskPropertiesTest, TheResourceSearchBeginsAt1000) {
  struct label_case {
    const wchar_t* key;
    const wchar_t* value;
    const wchar_t* stored;
  };
  // "Quick scan" sits at the very first number tried, so a search starting at 1001 would store the
  // plain text in the first two rows. Comment has no default in the fixture: a write does not need
  // one.
  const label_case cases[] = {
      {L"Label", L"Quick scan", L"*@1000"},
      {L"Comment", L"Quick scan", L"*@1000"},
      {L"Comment", L"Full scan", L"*@1001"},
      {L"Label", L"Seven", L"Seven"},  // resource 7
  };
  for (const label_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(std::wstring(c.key) + L" " + c.value));
    const std::wstring path = std::wstring(L"wzcfg://settings/***TaskGUID***/") + c.key;
    EXPECT_EQ(tasks_->SetTaskStringProperty(resources_, kTask, path.c_str(), c.value), 0u);
    EXPECT_EQ(Stored(c.key), c.stored);
  }
}

// Name is used first because its text is stored unchanged; as a Label, "Quick scan" would shrink
// to "*@1000". It needs 11 elements with the terminator, so a buffer of 6 holds "Quick" and its
// terminator.
TEST_F(TaskPropertiesTest, AShortBufferGets122AndTheCutText) {
  ASSERT_EQ(tasks_->SetTaskStringProperty(resources_, kTask, kName, L"Quick scan"), 0u);
  wchar_t buffer[6] = L"xxxxx";
  test::expect_one_logged_failure(
      "Error getting task property", [&] { return ReadLabel(resources_, buffer, 6, kName); }, 122u);
  EXPECT_STREQ(buffer, L"Quick");
  // A resource label is cut to the buffer silently; the stored "*@1003" decides the result.
  ASSERT_EQ(tasks_->SetTaskStringProperty(resources_, kTask, kLabel, L"Scheduled backup"), 0u);
  // Seven elements fit "*@1003" with its terminator exactly, so the status is 0 although the
  // 16-character label is cut to 6. One element fewer and the stored text no longer fits: 122, yet
  // the buffer still gets the start of the label, not of the number.
  wchar_t wider[7];
  EXPECT_EQ(ReadLabel(resources_, wider, 7), 0u);
  EXPECT_STREQ(wider, L"Schedu");
  EXPECT_EQ(ReadLabel(resources_, buffer, 6), 122u);
  EXPECT_STREQ(buffer, L"Sched");
}

TEST_F(TaskPropertiesTest, PathsMustHoldTheTaskWildcardAndADefault) {
  // With this default in place, the missing wildcard is the only reason left for the read to fail;
  // otherwise 87 could not be told from the missing default's 3.
  ASSERT_EQ(module_->SetDefault(L"wzcfg://settings/Fixed/Label", std::wstring(L"d")), 0u);
  wchar_t buffer[16] = L"kept";
  log::test::log_capture capture;
  EXPECT_EQ(ReadLabel(resources_, buffer, 16, L"wzcfg://settings/Fixed/Label"), 87u);
  const auto errors = capture.messages("error", "settings");
  ASSERT_EQ(errors.size(), 1u);
  // A result of 0 from rfind at position 0 means that the message starts with this text.
  EXPECT_EQ(errors[0].rfind("Error getting task property", 0), 0u);
  EXPECT_NE(errors[0].find("Task wildcard not found in property path"), std::string::npos) << errors[0];
  // Without a default: 3 and an empty text, nothing logged.
  log::test::log_capture quiet;
  EXPECT_EQ(ReadLabel(resources_, buffer, 16, L"wzcfg://settings/***TaskGUID***/Undefaulted"), 3u);
  EXPECT_STREQ(buffer, L"");
  EXPECT_TRUE(quiet.messages("error", "settings").empty());
  test::expect_one_logged_failure(
      "Error setting task property",
      [&] { return tasks_->SetTaskStringProperty(resources_, kTask, L"wzcfg://settings/Fixed/Label", L"x"); }, 87u);
  test::expect_one_logged_failure(
      "Error setting task property",
      [&] { return tasks_->SetTaskDwordProperty(nullptr, kTask, L"wzcfg://settings/Fixed/Count", 1); }, 87u);
}

TEST_F(TaskPropertiesTest, NumbersKeepTheirLow32Bits) {
  std::uint32_t value = 1;
  EXPECT_EQ(tasks_->GetTaskDwordProperty(nullptr, kTask, kCount, &value), 0u);
  EXPECT_EQ(value, 5u);  // the default's low 32 bits
  EXPECT_EQ(tasks_->SetTaskDwordProperty(nullptr, kTask, kCount, 0xFFFFFFFEu), 0u);
  // Stored as a signed 32-bit number: 4294967294 - 4294967296 = -2. The read turns it back into
  // the same bits.
  EXPECT_EQ(Stored(L"Count"), L"-2");
  EXPECT_EQ(tasks_->GetTaskDwordProperty(nullptr, kTask, kCount, &value), 0u);
  EXPECT_EQ(value, 0xFFFFFFFEu);
  EXPECT_EQ(tasks_->GetTaskDwordProperty(nullptr, kTask, L"wzcfg://settings/***TaskGUID***/None", &value), 3u);
  // The variable still held 0xFFFFFFFE, so 0 shows that a failed read clears the output.
  EXPECT_EQ(value, 0u);
}

// Null texts and outputs: 87, logged except for the string write, which returns at once.
TEST_F(TaskPropertiesTest, NullArgumentsAre87) {
  wchar_t buffer[4];
  std::uint32_t value = 0;
  // Each call spoils one argument and keeps the others valid, so the 87 can be traced to it. The
  // null module is no error; it only turns the resource lookup off.
  for (const auto& call : std::vector<std::function<std::uint32_t()>>{
           [&] { return tasks_->GetTaskStringProperty(nullptr, kTask, kLabel, nullptr, 4); },
           [&] { return tasks_->GetTaskStringProperty(nullptr, kTask, kLabel, buffer, 0); },
           [&] { return tasks_->GetTaskStringProperty(nullptr, nullptr, kLabel, buffer, 4); },
           [&] { return tasks_->GetTaskStringProperty(nullptr, kTask, nullptr, buffer, 4); },
           [&] { return tasks_->GetTaskDwordProperty(nullptr, kTask, kCount, nullptr); },
           [&] { return tasks_->GetTaskDwordProperty(nullptr, nullptr, kCount, &value); },
           [&] { return tasks_->GetTaskDwordProperty(nullptr, kTask, nullptr, &value); }}) {
    test::expect_one_logged_failure("Error getting task property", call, 87u);
  }
  for (const auto& call : std::vector<std::function<std::uint32_t()>>{
           [&] { return tasks_->SetTaskDwordProperty(nullptr, kTask, nullptr, 1); },
           [&] { return tasks_->SetTaskDwordProperty(nullptr, nullptr, kCount, 1); }}) {
    test::expect_one_logged_failure("Error setting task property", call, 87u);
  }
  // Capturing starts after the loops, whose failures are logged, so an empty result speaks for the
  // string writes alone.
  log::test::log_capture capture;
  EXPECT_EQ(tasks_->SetTaskStringProperty(nullptr, nullptr, kLabel, L"v"), 87u);
  EXPECT_EQ(tasks_->SetTaskStringProperty(nullptr, kTask, nullptr, L"v"), 87u);
  EXPECT_EQ(tasks_->SetTaskStringProperty(nullptr, kTask, kLabel, nullptr), 87u);
  EXPECT_TRUE(capture.messages("error", "settings").empty());
}

}  // namespace
}  // namespace qel::settings
