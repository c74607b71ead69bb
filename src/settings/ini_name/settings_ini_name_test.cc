/*
 * Checks the mapping at brand 1, its neighbours and the largest value, then that the running
 * product's name follows it and two calls return the same string object.
 */
#include "settings/ini_name/settings_ini_name.h"

#include <gtest/gtest.h>

#include "product/product_info.h"

namespace qel::settings {
namespace {

TEST(SettingsIniFileName, FollowsTheBrand) {
  EXPECT_STREQ(SettingsIniFileNameForBrand(1), L"bexal5.ini");
  for (const std::uint32_t brand : {0u, 2u, 3u, 0xFFFFFFFFu})
    EXPECT_STREQ(SettingsIniFileNameForBrand(brand), L"settings.ini");
  EXPECT_EQ(GetSettingsIniFileName(), SettingsIniFileNameForBrand(product::get_product_info().brand));
  EXPECT_EQ(&GetSettingsIniFileName(), &GetSettingsIniFileName());
}

}  // namespace
}  // namespace qel::settings
