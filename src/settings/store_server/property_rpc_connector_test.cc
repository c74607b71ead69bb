// The flat connector to the store server: stores named by type and physical location, results
// passed through unchanged, the request checks thrown, null arguments refused.
#include "settings/store_server/property_rpc_connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "settings/property_error.h"
#include "settings/testing/module_testing.h"

namespace qel::settings {
namespace {

// Runs the connector of a real module over an ini file in the sandbox. The connector is held as a
// plain pointer, so the fixture keeps module_ beside it for as long as a test uses it.
class RpcConnector : public testing::SandboxStores {
 protected:
  void SetUp() override {
    SandboxStores::SetUp();
    // The file is written before the module is made. Text carries doubled quotes so that the quote
    // rule has something to drop, while Other and the section Gone are there to be deleted.
    WriteFile(ini_, "settings.ini", "[Common]\r\nNumber=12\r\nText=''quoted''\r\nOther=x\r\n[Gone]\r\nA=1\r\n");
    module_ = MakeModule(ModeService);
    connector_ = module_->GetPropertyRpcConnector();
    ini_file_ = module_->Paths().GetSettingsIniPath();
  }
  // The pointer belongs to ini_file_, which is set once in SetUp, so it stays valid for the whole
  // test.
  const wchar_t* Ini() const { return ini_file_.c_str(); }

  std::shared_ptr<testing::CachingSettingsModule> module_;
  rpc::IPropertyRpcConnector* connector_ = nullptr;
  std::wstring ini_file_;
};

TEST_F(RpcConnector, ReadsAndWritesStoresByTheirLocation) {
  std::int32_t number = 0;
  EXPECT_EQ(connector_->GetInt32(1, Ini(), L"Common", L"Number", &number), 0u);
  EXPECT_EQ(number, 12);
  std::int64_t big = 0;
  // 1 << 40 does not fit 32 bits, so a value narrowed on the way in or out would not compare
  // equal.
  EXPECT_EQ(connector_->SetInt64(1, Ini(), L"Common", L"Big", std::int64_t{1} << 40), 0u);
  EXPECT_EQ(connector_->GetInt64(1, Ini(), L"Common", L"Big", &big), 0u);
  EXPECT_EQ(big, std::int64_t{1} << 40);
  // For store type 5 the physical location is the name of a memory store, not a file. The negative
  // number shows that the sign survives.
  EXPECT_EQ(connector_->SetInt32(5, L"memory", L"s", L"k", -3), 0u);
  EXPECT_EQ(connector_->GetInt32(5, L"memory", L"s", L"k", &number), 0u);
  EXPECT_EQ(number, -3);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  std::vector<std::uint8_t> read;
  EXPECT_EQ(connector_->SetBlob(1, Ini(), L"Common", L"Blob", &bytes), 0u);
  EXPECT_EQ(connector_->GetBlob(1, Ini(), L"Common", L"Blob", &read), 0u);
  EXPECT_EQ(read, bytes);
  std::wstring text;
  // The stored text is ''quoted'' with two apostrophes at each end. The quote rule drops one pair,
  // which leaves 'quoted'.
  EXPECT_EQ(connector_->GetString(1, Ini(), L"Common", L"Text", &text), 0u);
  EXPECT_EQ(text, L"'quoted'");
  wchar_t buffer[4] = L"old";
  // Four places hold three characters and the NUL, so the unquoted text is cut to 'qu and the
  // result is 122. The quote rule is applied before the cut.
  EXPECT_EQ(connector_->GetStringToBuffer(1, Ini(), L"Common", L"Text", buffer, 4), 122u);
  EXPECT_STREQ(buffer, L"'qu");
  EXPECT_EQ(connector_->GetInt32(1, Ini(), L"Common", L"Missing", &number), 3u);
  // A type without an implementation comes back as a result with all bits set. It is not thrown,
  // unlike store type 0 in RequestChecksAreThrown.
  EXPECT_EQ(connector_->GetInt32(7, Ini(), L"Common", L"Number", &number), 0xFFFFFFFFu);
  // The connector bypasses the read cache.
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/Number"), 0u);
}

TEST_F(RpcConnector, DefaultsOnlyKeysAndDeletes) {
  ASSERT_EQ(module_->SetDefault(L"wzcfg://settings/Common/OnlyDefault", std::wstring(L"dflt")), 0u);
  std::wstring text;
  // The key has only a default, so the result is 3567 and not 0, yet the text is filled in.
  EXPECT_EQ(connector_->GetString(1, Ini(), L"Common", L"OnlyDefault", &text), 3567u);
  EXPECT_EQ(text, L"dflt");
  wchar_t buffer[8] = L"";
  // The buffer form reports a default as plain success: 0 where GetString gave 3567.
  EXPECT_EQ(connector_->GetStringToBuffer(1, Ini(), L"Common", L"OnlyDefault", buffer, 8), 0u);
  EXPECT_STREQ(buffer, L"dflt");
  // A null value deletes the key; with an empty key the section.
  EXPECT_EQ(connector_->SetString(1, Ini(), L"Common", L"Other", nullptr), 0u);
  EXPECT_EQ(connector_->GetString(1, Ini(), L"Common", L"Other", &text), 3u);
  EXPECT_EQ(connector_->SetString(1, Ini(), L"Gone", L"", nullptr), 0u);
  EXPECT_EQ(connector_->GetString(1, Ini(), L"Gone", L"A", &text), 3u);
  EXPECT_EQ(connector_->SetString(1, Ini(), L"Common", L"New", L"n"), 0u);
  EXPECT_EQ(connector_->Delete(1, Ini(), L"Common", L"Number"), 0u);
  std::vector<PropertyPath> listed;
  // Number and Other are deleted by now and New was added. OnlyDefault is not listed, because its
  // value lives in the defaults and not in the store.
  EXPECT_EQ(connector_->Enumerate(1, Ini(), L"Common", &listed), 0u);
  std::vector<std::wstring> texts;
  for (const auto& path : listed) texts.push_back(path.getRawText());
  // Sorted so that the comparison does not depend on the order in which the store lists its keys.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"wzcfg://settings/Common/New", L"wzcfg://settings/Common/Text"}));
  // A raw ini file's keys cannot be named by a path.
  EXPECT_EQ(connector_->Enumerate(4, Ini(), L"Common", &listed), 13u);
}

TEST_F(RpcConnector, RequestChecksAreThrown) {
  std::int32_t number = 0;
  // One refused request: the parts handed to GetInt32 and the exact message expected of the error.
  struct check_case {
    std::uint32_t type;
    const wchar_t* physical;
    const wchar_t* section;
    const char* message;
  };
  const check_case cases[] = {
      {0, L"x.ini", L"s", "Invalid store specified"},
      {1, L"", L"s", "PhysicalPath cannot be empty"},
      {1, L"a\nb.ini", L"s", "Illegal characters in path"},
      {1, L"a.ini", L"s\r", "Illegal characters in path"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      // These checks leave the connector as an exception and not as a result code, so returning at
      // all is the failure reported on the next line.
      connector_->GetInt32(c.type, c.physical, c.section, L"k", &number);
      ADD_FAILURE() << "no property_error";
    } catch (const exceptions::property_error& e) {
      EXPECT_EQ(e.code(), 87);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A null output, value or request part is 87 before any store is made.
TEST_F(RpcConnector, NullArgumentsAreRefusedBeforeAnyStoreIsUsed) {
  // The counting factory replaces the one for wzcfg, so any store made for these requests would
  // show in counting.made.
  testing::CountingStoreFactory counting;
  module_->SetGenericAccessor(L"wzcfg", counting.factory());
  rpc::IPropertyRpcConnector& c = *connector_;
  const wchar_t* ini = Ini();
  std::int32_t int32 = 0;
  std::int64_t int64 = 0;
  wchar_t buffer[4];
  std::wstring text;
  std::vector<PropertyPath> listed;
  std::vector<std::uint8_t> bytes;
  // The first seven calls have a null output or value, the others a null path, section or key.
  // SetString with a null text is left out, because there null is a valid request to delete.
  const std::vector<std::function<std::uint32_t()>> calls = {
      [&] { return c.GetInt32(1, ini, L"s", L"k", nullptr); },
      [&] { return c.GetInt64(1, ini, L"s", L"k", nullptr); },
      [&] { return c.GetStringToBuffer(1, ini, L"s", L"k", nullptr, 4); },
      [&] { return c.GetString(1, ini, L"s", L"k", nullptr); },
      [&] { return c.Enumerate(1, ini, L"s", nullptr); },
      [&] { return c.GetBlob(1, ini, L"s", L"k", nullptr); },
      [&] { return c.SetBlob(1, ini, L"s", L"k", nullptr); },
      [&] { return c.GetInt32(1, nullptr, L"s", L"k", &int32); },
      [&] { return c.GetInt64(1, ini, nullptr, L"k", &int64); },
      [&] { return c.GetStringToBuffer(1, ini, L"s", nullptr, buffer, 4); },
      [&] { return c.GetString(1, nullptr, L"s", L"k", &text); },
      [&] { return c.SetString(1, ini, nullptr, L"k", L"v"); },
      [&] { return c.SetInt32(1, ini, L"s", nullptr, 1); },
      [&] { return c.SetInt64(1, nullptr, L"s", L"k", 1); },
      [&] { return c.Delete(1, ini, nullptr, L"k"); },
      [&] { return c.Enumerate(1, nullptr, L"s", &listed); },
      [&] { return c.GetBlob(1, ini, L"s", nullptr, &bytes); },
      [&] { return c.SetBlob(1, ini, nullptr, L"k", &bytes); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i](), 87u);
  }
  // Checked after all the calls, so one store made by any of them fails the test.
  EXPECT_EQ(*counting.made, 0);
}

}  // namespace
}  // namespace qel::settings
