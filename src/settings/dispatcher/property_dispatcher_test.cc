// The read order of a module that serves its stores (mode 13), over ini and def files in the
// sandbox: the cache, the constant override key, the store, the fallback key.
#include "settings/dispatcher/property_dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/paths/registry_stores.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/testing/registry_testing.h"
#include "settings/testing/module_testing.h"

namespace qel::settings {
namespace {

using settings_lite::Value;
using testing::CachingSettingsModule;

class ServingReads : public testing::SandboxStores {
 protected:
  void SetUp() override {
    SandboxStores::SetUp();
    WriteFile(ini_, "settings.ini",
              "[Common]\r\nKey=ini\r\nBoth=ini\r\nMixed=word\r\nNumber=12\r\nList=a\\;b;c\r\nBlob=BLOB:AQL/\r\n"
              "[Deep.Section]\r\nKey=deep\r\n");
    WriteFile(
        def_, "config.def",
        "[settings.Common.const]\r\nKey=const\r\n"
        "[settings.Common]\r\nKey=fallback\r\nBoth=fallback\r\nOnly=fallback\r\nDefaulted=fallback\r\nMixed=34\r\n"
        "[servers.Common.const]\r\nKey=const\r\n[servers.Common]\r\nKey=fallback\r\n"
        "[Common]\r\nDumpReporting=2\r\n");
    module_ = MakeModule(ModeService);
  }
  // The text a read gives, its status and the tag it was cached with.
  struct text_read {
    std::uint32_t status;
    std::wstring text;
    std::uint32_t tag;
  };
  text_read ReadText(const wchar_t* path) {
    std::wstring text = L"untouched";
    const std::uint32_t status = module_->GetDispatcher().Read(PropertyPath(path), text);
    return {status, text, module_->CachedTag(path)};
  }

  std::shared_ptr<CachingSettingsModule> module_;
};

TEST_F(ServingReads, ConstantKeyThenStoreThenFallbackKey) {
  struct read_case {
    const wchar_t* path;
    std::uint32_t status;
    const wchar_t* text;
    std::uint32_t tag;
  };
  const read_case cases[] = {
      // The ".const" key of config.def wins over settings.ini.
      {L"wzcfg://settings/Common/Key", 0, L"const", source_tag::override_key},
      // The store wins over the fallback key.
      {L"wzcfg://settings/Common/Both", 0, L"ini", source_tag::store},
      // The fallback section answers what the store lacks.
      {L"wzcfg://settings/Common/Only", 0, L"fallback", source_tag::fallback_key},
      {L"wzcfg://settings/Deep/Section/Key", 0, L"deep", source_tag::store},
      // Nowhere: 3, the output untouched, the absence cached.
      {L"wzcfg://settings/Common/Missing", 3, L"untouched", source_tag::not_found},
      // A wzdef path skips both secondary-store keys.
      {L"wzdef://servers/Common/Key", 3, L"untouched", source_tag::not_found},
      {L"wzdef://config/Common/DumpReporting", 0, L"2", source_tag::store},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.path));
    const text_read read = ReadText(c.path);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.tag, c.tag);
  }
}

TEST_F(ServingReads, StoreDefaultWithoutFallbackIsZeroAndTheDefault) {
  // A built-in default.
  const text_read built_in = ReadText(L"wzcfg://settings/Common/AccountUID");
  EXPECT_EQ(built_in.status, 0u);
  EXPECT_EQ(built_in.text, L"");
  EXPECT_EQ(built_in.tag, source_tag::defaults);
  // A default set at run time, and one whose key has a fallback value, which wins.
  ASSERT_EQ(module_->SetDefault(L"wzcfg://settings/Common/Run", std::int32_t{5}), 0u);
  ASSERT_EQ(module_->SetDefault(L"wzcfg://settings/Common/Defaulted", std::wstring(L"default")), 0u);
  std::int32_t number = 0;
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Run"), number), 0u);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/Run"), source_tag::defaults);
  const text_read defaulted = ReadText(L"wzcfg://settings/Common/Defaulted");
  EXPECT_EQ(defaulted.status, 0u);
  EXPECT_EQ(defaulted.text, L"fallback");
  EXPECT_EQ(defaulted.tag, source_tag::fallback_key);
}

TEST_F(ServingReads, CachedResultsAnswerWithoutTheStores) {
  module_->CachePut(L"wzcfg://settings/Common/Both", Value(std::wstring(L"cached")), 2);
  module_->CachePut(L"wzcfg://settings/Common/Key", std::nullopt, 5);
  EXPECT_EQ(ReadText(L"wzcfg://settings/Common/Both").text, L"cached");
  EXPECT_EQ(ReadText(L"wzcfg://settings/Common/Key").status, 3u);
  std::int32_t number = 0;
  module_->CachePut(L"wzcfg://settings/Common/Word", Value(std::wstring(L"word")), 2);
  EXPECT_THROW(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Word"), number),
               exceptions::error);  // a cached value that does not convert
}

TEST_F(ServingReads, EveryKindIsReadAndConverted) {
  std::int32_t int32 = 0;
  std::int64_t int64 = 0;
  StringList list;
  Blob blob;
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Number"), int32), 0u);
  EXPECT_EQ(int32, 12);
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Number"), int64), 0u);
  EXPECT_EQ(int64, 12);
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/List"), list), 0u);
  EXPECT_EQ(list, (StringList{L"a;b", L"c"}));
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Blob"), blob), 0u);
  EXPECT_EQ(blob, (Blob{0x01, 0x02, 0xff}));
  // A stored text that is no number fails its conversion; the fallback key then answers.
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Mixed"), int32), 0u);
  EXPECT_EQ(int32, 34);
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/Mixed"), source_tag::fallback_key);
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Both"), int32), 0xFFFFFFFFu);
  EXPECT_EQ(int32, 34);
  // A failed read is not cached as a missing property: the text read still finds the value.
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/Both"), 0u);
  EXPECT_EQ(ReadText(L"wzcfg://settings/Common/Both").text, L"ini");
  // A list default is kept as its list text and read back as the list.
  ASSERT_EQ(module_->SetDefault(L"wzcfg://settings/Common/Names", StringList{L"x;y", L"z\\"}), 0u);
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Names"), list), 0u);
  EXPECT_EQ(list, (StringList{L"x;y", L"z\\"}));
  // A path without a key has no store location.
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common"), int32), 87u);
}

TEST_F(ServingReads, RegistryPathsAreReadButNeverCached) {
  testing::SetMachineValue(GetRegistryBaseKey(L"LocalMachine") + L"\\Reg", L"Value", 4,
                           std::string("\x07\x00\x00\x00", 4));
  std::int32_t number = 0;
  EXPECT_EQ(module_->GetDispatcher().Read(PropertyPath(L"registry://LocalMachine/Reg/Value"), number), 0u);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(module_->CachedTag(L"registry://LocalMachine/Reg/Value"), 0u);
}

TEST_F(ServingReads, LocationWithoutPhysicalStoreIsNeverRead) {
  testing::ConfigureStoreFolders(L":none:", def_);
  auto module = MakeModule(ModeService);
  testing::CountingStoreFactory counting;
  module->SetGenericAccessor(L"wzcfg", counting.factory());
  std::wstring text = L"untouched";
  EXPECT_EQ(module->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Both"), text), 0u);
  EXPECT_EQ(text, L"fallback");  // the secondary store still answers
  EXPECT_EQ(module->GetDispatcher().Read(PropertyPath(L"wzcfg://settings/Common/Missing"), text), 3u);
  EXPECT_EQ(module->GetDispatcher().Read(PropertyPath(L"wzcfg://other/Common/Missing"), text), 3u);
  EXPECT_EQ(*counting.made, 0);
  EXPECT_EQ(text, L"fallback");
}

}  // namespace
}  // namespace qel::settings
