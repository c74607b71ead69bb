#include "rw/client_url.h"

#include <gtest/gtest.h>

#include <memory>

#include "expect_error.h"
#include "root/text.h"
#include "settings/testing/settings_double.h"

namespace qel::rw {
namespace {

TEST(ClientUrl, ValueNameAndSettingPath) {
  EXPECT_EQ(ClientUrlValueName(1), L"bexal_returnwire_001");
  EXPECT_EQ(ClientUrlValueName(25), L"bexal_returnwire_025");
  EXPECT_EQ(ClientUrlValueName(1234), L"bexal_returnwire_1234");
  EXPECT_EQ(ClientUrlSettingPath(1).getRawText(), L"wzcfg://settings/Returnwire/bexal_returnwire_001");
}

TEST(ClientUrl, BuiltInTableHasHttpsHostsOnly) {
  for (std::uint32_t id : {1u, 2u, 10u, 22u, 25u}) {
    SCOPED_TRACE(id);
    const auto text = BuiltInClientUrlText(id);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->rfind(L"https://", 0), 0u);
    EXPECT_EQ(text->find_first_of(L"/?#:", 8), std::wstring::npos) << root::to_narrow(*text);
  }
  EXPECT_EQ(BuiltInClientUrlText(22), BuiltInClientUrlText(25));
  for (std::uint32_t id : {0u, 3u, 11u, 23u, 0xFFFFFFFFu}) EXPECT_FALSE(BuiltInClientUrlText(id).has_value());
}

TEST(ClientUrl, SettingReadThroughTheSettingsModule) {
  auto settings = std::make_shared<settings::testing::SettingsDouble>();
  settings::testing::ScopedSettingsModule scope(settings);
  EXPECT_EQ(ClientUrlSetting(3), L"");
  settings->Set(L"wzcfg://settings/Returnwire/bexal_returnwire_003", L"http://three.invalid:8080/a?b=c");
  EXPECT_EQ(ClientUrlSetting(3), L"http://three.invalid:8080/a?b=c");
  EXPECT_EQ(ClientUrlSetting(1), L"");
  const exceptions::error e = test::error_of([] { ThrowNoClientUrl(3); });
  EXPECT_STREQ(e.what(), "Returnwire client 3 does not have an url defined.");
}

}  // namespace
}  // namespace qel::rw
