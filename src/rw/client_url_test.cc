/*
 * Checks how a client id becomes a value name, a setting path and a built-in URL, and that the
 * setting comes from the installed settings module. The table test expects the host names of the
 * default build configuration, so a build with other QEL_RW_URL_ values fails it.
 */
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
  // Three digits are a minimum width, so a longer id is not cut.
  EXPECT_EQ(ClientUrlValueName(1234), L"bexal_returnwire_1234");
  EXPECT_EQ(ClientUrlSettingPath(1).getRawText(), L"wzcfg://settings/Returnwire/bexal_returnwire_001");
}

TEST(ClientUrl, BuiltInTableHasHttpsHostsOnly) {
  // The defaults of this build's configuration.
  const std::pair<std::uint32_t, const char*> table[] = {{1, "submit-001.invalid"},
                                                         {2, "submit-002.invalid"},
                                                         {10, "submit-010.invalid"},
                                                         {22, "submit-022.invalid"},
                                                         {25, "submit-022.invalid"}};
  for (const auto& [id, host] : table) {
    SCOPED_TRACE(id);
    const std::optional<net::Url> url = BuiltInClientUrl(id);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, host);
    EXPECT_EQ(url->port, 0);
    EXPECT_EQ(url->path, "");
    EXPECT_EQ(url->query, "");
  }
  // Neighbours of ids in the table and both ends of the range: the lookup accepts exact matches
  // only.
  for (std::uint32_t id : {0u, 3u, 11u, 23u, 0xFFFFFFFFu}) EXPECT_FALSE(BuiltInClientUrl(id).has_value());
}

TEST(ClientUrl, SettingReadThroughTheSettingsModule) {
  auto settings = std::make_shared<settings::testing::SettingsDouble>();
  settings::testing::ScopedSettingsModule scope(settings);
  EXPECT_EQ(ClientUrlSetting(3), L"");
  settings->Set(L"wzcfg://settings/Returnwire/bexal_returnwire_003", L"http://three.invalid:8080/a?b=c");
  EXPECT_EQ(ClientUrlSetting(3), L"http://three.invalid:8080/a?b=c");
  // Id 1 has a built-in URL, but this function reports the setting alone.
  EXPECT_EQ(ClientUrlSetting(1), L"");
}

}  // namespace
}  // namespace qel::rw
