/*
 * Checks the mode predicates against a full truth table with one row for each number from 0 to 15,
 * which covers every combination of the four mode bits. The loop turns a row's number into a Mode
 * and compares each predicate's answer with the row's columns, so a changed predicate shows up as
 * the rows where it departs from the table. The predicates are pure functions of the mode, so the
 * rows share no state and their order does not matter.
 */
#include "settings/module/integration_mode.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qel::settings {
namespace {

// What each of the sixteen modes switches on, by the meaning of its bits: 1 local stores,
// 2 client, 4 serve, 8 provider properties.
TEST(IntegrationMode, EachModeSwitchesOnWhatItsBitsSay) {
  // Rows are filled in by position, so a new column has to sit at the same place here and in every
  // row. Row 13 is 8 + 4 + 1: local stores, serving and provider properties, but no client bit and
  // so no marshaling.
  struct mode_case {
    std::uint32_t mode;
    bool local, client, sends_reads, silences, announcements, serves, cache, provider, marshaling, proxy;
  };
  // clang-format off
  const mode_case cases[] = {
      //     local  client sends  silence annou  serves cache  prov   marsh  proxy
      {0,    false, false, false, false,  false, false, false, false, false, false},
      {1,    true,  false, false, false,  true,  false, false, false, false, false},
      {2,    false, true,  true,  false,  false, false, false, false, false, false},
      {3,    true,  true,  false, true,   true,  false, true,  false, false, false},
      {4,    false, false, false, false,  true,  false, false, false, false, false},
      {5,    true,  false, false, false,  true,  true,  true,  false, false, false},
      {6,    false, true,  true,  false,  true,  false, false, false, false, false},
      {7,    true,  true,  false, true,   true,  true,  true,  false, false, false},
      {8,    false, false, false, false,  false, false, false, true,  false, false},
      {9,    true,  false, false, false,  true,  false, false, true,  false, false},
      {10,   false, true,  true,  false,  false, false, false, true,  true,  true},
      {11,   true,  true,  false, true,   true,  false, true,  true,  true,  false},
      {12,   false, false, false, false,  true,  false, false, true,  false, false},
      {13,   true,  false, false, false,  true,  true,  true,  true,  false, false},
      {14,   false, true,  true,  false,  true,  false, false, true,  true,  true},
      {15,   true,  true,  false, true,   true,  true,  true,  true,  true,  false},
  };
  // clang-format on
  for (const mode_case& c : cases) {
    // Names the row in a failure message; the expectations below do not stop the test, so one run
    // reports all departures.
    SCOPED_TRACE(c.mode);
    // Ten of the sixteen numbers have no enumerator; the cast is still defined because Mode has a
    // fixed underlying type.
    const Mode mode = Mode(c.mode);
    EXPECT_EQ(integration_mode::HasLocalStores(mode), c.local);
    EXPECT_EQ(integration_mode::IsClient(mode), c.client);
    EXPECT_EQ(integration_mode::SendsReads(mode), c.sends_reads);
    EXPECT_EQ(integration_mode::SilencesStoreReports(mode), c.silences);
    EXPECT_EQ(integration_mode::TakesAnnouncements(mode), c.announcements);
    EXPECT_EQ(integration_mode::ServesPeers(mode), c.serves);
    EXPECT_EQ(integration_mode::KeepsReadCache(mode), c.cache);
    EXPECT_EQ(integration_mode::AllowsProviderProperties(mode), c.provider);
    // Shares the provider column, since both answers hang on bit 8 alone.
    EXPECT_EQ(integration_mode::RewritesOldSpellings(mode), c.provider);
    EXPECT_EQ(integration_mode::AllowsMarshaling(mode), c.marshaling);
    EXPECT_EQ(integration_mode::UsesServiceProxy(mode), c.proxy);
  }
}

}  // namespace
}  // namespace qel::settings
