/*
 * Runs InitBexalIdentity against replaced sources: a fixed disk serial, a made-up installer state,
 * a settings double and a log capture. The fixture sets the hardware sources for each test, while
 * each test chooses its own installation and keeps a ScopedSettingsModule alive while it
 * assembles. Fields and log lines are checked together, because a failed source shows only as a
 * fallback value and a log entry.
 */
#include "rw/identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "kalvik/hardware_id.h"
#include "kalvik/installation_sources.h"
#include "log/testing/log_capture.h"
#include "settings/testing/settings_double.h"

namespace qel::rw {
namespace {

class InitBexalIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One fixed disk serial and no SMBIOS serials make the hardware id independent of the machine
    // that runs the test.
    kalvik::testing::set_hardware_id_sources({[](std::uint32_t& n) {
                                                n = 0;
                                                return 0u;
                                              },
                                              [](std::uint32_t) { return kalvik::DiskSerials{{"DISK-7"}}; },
                                              [](kalvik::SmbiosSerials&) {}});
  }
  // Both kinds of source are restored, whether or not the test replaced them, so that nothing
  // carries over into the next test.
  void TearDown() override {
    kalvik::testing::restore_installation_sources();
    kalvik::testing::restore_hardware_id_sources();
  }

  // An installer state with an install GUID and an edition.
  void installation_available() {
    kalvik::InstallationSources sources;
    sources.installer_state = [] {
      kalvik::InstallerStateFacts state;
      state.ok = true;
      state.guid = L"{install-guid}";
      state.edition = 12;
      state.setup_folder = L"/nonexistent/setup";
      return state;
    };
    kalvik::testing::set_installation_sources(std::move(sources));
  }

  ClientIdentity assemble(std::string guid) {
    ClientIdentity identity;
    identity.edition = 99;  // replaced whole
    InitBexalIdentity(identity, std::move(guid));
    return identity;
  }

  // Starts without values, so each read fails with an error code until a test sets the path.
  std::shared_ptr<settings::testing::SettingsDouble> settings_ = std::make_shared<settings::testing::SettingsDouble>();
  log::test::log_capture log_;
};

TEST_F(InitBexalIdentityTest, GuidFromTheCallerElseFromTheInstallation) {
  settings::testing::ScopedSettingsModule scope(settings_);
  installation_available();
  // The installation has a GUID as well, so this shows that the caller's takes precedence.
  EXPECT_EQ(assemble("{caller}").guid, "{caller}");
  const ClientIdentity identity = assemble("");
  EXPECT_EQ(identity.guid, "{install-guid}");
  EXPECT_EQ(identity.edition, 12u);
  EXPECT_FALSE(log_.contains("warning", "Couldn't get installation info."));
}

TEST_F(InitBexalIdentityTest, WithoutInstallationOrVersionTheDefaultsApply) {
  settings::testing::ScopedSettingsModule scope(settings_);
  const ClientIdentity identity = assemble("");
  EXPECT_EQ(identity.guid, "");
  // assemble starts from edition 99, so 0 here was written and is not left over.
  EXPECT_EQ(identity.edition, 0u);
  EXPECT_EQ(identity.programVersion, 0xFFFFFFFFu);
  EXPECT_TRUE(log_.contains("warning", "Couldn't get installation info."));
  EXPECT_TRUE(log_.contains("warning", "InitBexalIdentity was not able to get running program version"));
  // The count is exact, so an additional warning under "rw" fails the test too.
  EXPECT_EQ(log_.messages("warning", "rw").size(), 2u + 3u);  // and the three settings reads
}

TEST_F(InitBexalIdentityTest, FailingInstallationQueriesAreNotAvailable) {
  kalvik::InstallationSources sources;
  sources.installer_state = []() -> kalvik::InstallerStateFacts { throw std::runtime_error("setup.ini broken"); };
  kalvik::testing::set_installation_sources(std::move(sources));
  settings::testing::ScopedSettingsModule scope(settings_);
  ClientIdentity identity;
  // The exception has to end inside InitBexalIdentity; the outcome then equals that of a missing
  // installation.
  ASSERT_NO_THROW(InitBexalIdentity(identity, ""));
  EXPECT_EQ(identity.guid, "");
  EXPECT_EQ(identity.programVersion, 0xFFFFFFFFu);
  EXPECT_TRUE(log_.contains("warning", "Couldn't get installation info."));
  EXPECT_TRUE(log_.contains("warning", "InitBexalIdentity was not able to get running program version"));
}

TEST_F(InitBexalIdentityTest, HardwareIdentifierOfThirtyTwoBytes) {
  settings::testing::ScopedSettingsModule scope(settings_);
  // Must use the same serial that SetUp installs; the two change together.
  const kalvik::HardwareId expected = kalvik::compute_hardware_id("DISK-7", {});
  EXPECT_EQ(assemble("").hardwareId, std::vector<std::uint8_t>(expected.id32.begin(), expected.id32.end()));
}

// A hardware identifier that cannot be had is logged and sent as the 32 zero bytes the buffer
// started with.
TEST_F(InitBexalIdentityTest, FailedHardwareIdentifierLeavesThirtyTwoZeroBytes) {
  // Replaces the sources from SetUp, so no disk serial can be read.
  kalvik::testing::set_hardware_id_sources(
      {nullptr, [](std::uint32_t) -> kalvik::DiskSerials { throw std::runtime_error("no disks"); }, nullptr});
  settings::testing::ScopedSettingsModule scope(settings_);
  EXPECT_EQ(assemble("").hardwareId, std::vector<std::uint8_t>(32, 0));
  const std::vector<std::string> errors = log_.messages("error", "rw");
  // Stops the test here on a wrong count, so that errors[0] is not read from an empty list.
  ASSERT_EQ(errors.size(), 1u);
  // 4294967295 is 0xFFFFFFFF in decimal, the code that fill_hardware_id uses for an exception.
  EXPECT_EQ(errors[0], "GetHardwareId failed, code: 4294967295");
}

TEST_F(InitBexalIdentityTest, SettingsGiveAccountsAndApplicationType) {
  // The accented letter is one wide character but the two bytes C3 A9 in UTF-8, so the check below
  // covers the conversion too.
  settings_->Set(L"wzcfg://settings/Common/AccountUID", L"uid-\u00e9");
  settings_->Set(L"wzcfg://settings/Common/AccountUserID", L"user-1");
  const std::pair<const wchar_t*, std::uint32_t> cases[] = {
      {L"Beta", 1}, {L"Internal", 2}, {L"beta", 0}, {L"Internal ", 0}, {L"Release", 0}};
  settings::testing::ScopedSettingsModule scope(settings_);
  for (const auto& [word, type] : cases) {
    SCOPED_TRACE(type);
    // Each assemble reads the settings anew, so one installed double serves all the cases.
    settings_->Set(L"wzdef://config/Common/VersionType", word);
    const ClientIdentity identity = assemble("");
    EXPECT_EQ(identity.accountUid, "uid-\xC3\xA9");
    EXPECT_EQ(identity.accountUserId, "user-1");
    EXPECT_EQ(identity.appType, type);
  }
  // The capture keeps the lines of the whole loop, so the line of the first case is still there
  // after the last.
  EXPECT_TRUE(log_.contains("info", "Setting appType to 1 ('Beta' was found in config.def)"));
}

TEST_F(InitBexalIdentityTest, FailedSettingReadsAreLoggedAndLeaveDefaults) {
  settings::testing::ScopedSettingsModule scope(settings_);
  const ClientIdentity identity = assemble("");
  EXPECT_EQ(identity.accountUid, "");
  EXPECT_EQ(identity.appType, 0u);
  EXPECT_TRUE(
      log_.contains("warning", "Couldn't get setting 'wzcfg://settings/Common/AccountUID', failed with error code 3"));
  EXPECT_TRUE(log_.contains("warning", "Couldn't get setting 'wzdef://config/Common/VersionType'"));
  // A failed read of the version type still reaches this line, as empty text.
  EXPECT_TRUE(log_.contains("info", "Setting appType to 0 ('' was found in config.def)"));
}

}  // namespace
}  // namespace qel::rw
