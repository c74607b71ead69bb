/*
 * Checks the installation summary and the packed versions along two routes. Most tests build an
 * InstallationSources by hand and pass it, with a made-up running product, to the functions in
 * detail, so that one fact can change at a time. The InstallationOfTheMachine tests put registry
 * values and files in the sandbox and let the default sources read them. Folders, marker files and
 * ini files are on disk in the sandbox in both routes, and new-style tests must first point the
 * Program Files variables there.
 */
#include "kalvik/installation_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "env_scope.h"
#include "kalvik/hardware_id.h"
#include "kalvik/paths.h"
#include "kalvik/testing/installer_fixture.h"
#include "kalvik/vantrel.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winreg.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;
using product::ProductInfo;

using testing::in_sandbox;
// Sandbox paths are std::string while the record holds wide strings, so paths and trace texts are
// converted before they are compared or printed.
std::string narrow(const std::wstring& text) { return root::to_narrow(text); }

// The Program Files folders, as the system's environment names them, in the sandbox.
void program_folders_in_sandbox(test::env_scope& env) {
  // Must run before a new-style folder is computed, because those folders are built from these two
  // variables; without it the tests would look outside the sandbox.
  env.set("ProgramFiles", test::sandbox_path("opt")).set("CommonProgramFiles", test::sandbox_path("opt/common"));
}

// The flag alone chooses the branch under test: true takes the in-house files, false the installer
// state. The id matters to new-style products, whose files and flags are looked up by it.
ProductInfo product(bool new_style, const wchar_t* id = L"lumiscan-qx") {
  ProductInfo info = product::make_product_info(id, L"");
  info.vantrel_enabled = new_style;
  return info;
}

// An installer state of an old-style product whose folders lie in the sandbox.
InstallerStateFacts state_with_folders() {
  // The two GUIDs differ, and so do the two editions, so a summary that mixed them up would fail.
  // The component versions are left out; tests that need one set it themselves.
  InstallerStateFacts state;
  state.ok = true;
  state.persistent_guid = L"{persistent}";
  state.program_folder = in_sandbox("opt/Brenvale");
  state.setup_folder = in_sandbox("opt/Brenvale/Setup");
  state.data_folder = in_sandbox("var/lib/Lumiscan/Brenvale");
  state.guid = L"{install}";
  state.edition = 7;
  state.real_edition = 9;
  return state;
}

// Base for both product styles. Old-style tests use the helper below to wrap plain facts as
// sources; the new-style fixture derives from it and brings its own.
class InstallationInfoTest : public ::testing::Test {
 protected:
  // Runs also after a failed ASSERT, so the fake disk serials of one test cannot reach the next.
  void TearDown() override { testing::restore_hardware_id_sources(); }

  // The facts are copied into the functions, so changing `state` or `caches` afterwards has no
  // effect until this is called again. The other members stay empty, and calling an empty
  // std::function throws std::bad_function_call, which makes an old-style summary that asks a
  // new-style source fail.
  InstallationSources old_style(InstallerStateFacts state, InstallerCacheFacts caches = {}) {
    InstallationSources s;
    s.installer_state = [state] { return state; };
    s.installer_caches = [caches] { return caches; };
    return s;
  }

  // Marker files and folders in the sandbox.
  void touch(const std::string& relative) { test::write_file(test::sandbox_path(relative), ""); }
  // Also used to put a folder where a marker file is expected, since only a regular file may count
  // as a marker.
  void make_folder(const std::string& relative) { std::filesystem::create_directories(test::sandbox_path(relative)); }
};

// The component version becomes a folder name of eight upper-case hex digits below the program
// folder, leading zero included: 0x0A0B0C0D gives defs/0A0B0C0D.
TEST_F(InstallationInfoTest, OldStyleDefinitionsFolderFromTheDefinitionsComponent) {
  InstallerStateFacts state = state_with_folders();
  state.definitions_version = 0x0A0B0C0D;
  InstallationInfo info;
  ASSERT_TRUE(detail::installation_info(product(false), old_style(state), info));
  EXPECT_EQ(narrow(info.definitions_folder), test::sandbox_path("opt/Brenvale/defs/0A0B0C0D"));

  // When the definitions ini names a latest set, that name is used as it stands and wins over the
  // component version, which is still set in `state` here.
  InstallerCacheFacts caches;
  caches.definitions_latest = L"20261217";
  ASSERT_TRUE(detail::installation_info(product(false), old_style(state, caches), info));
  EXPECT_EQ(narrow(info.definitions_folder), test::sandbox_path("opt/Brenvale/defs/20261217"));
}

// Follows each fact into its member of the record.
TEST_F(InstallationInfoTest, OldStyleRecordFromStateAndCaches) {
  InstallerStateFacts state = state_with_folders();
  state.real_edition = -1;
  state.build_id = L"b1";
  state.cookie = L"c1";
  state.previous_editions = {3, 4};
  state.debug = true;
  InstallerCacheFacts caches;
  caches.servers_def_path = L"/srv/servers.def";
  caches.pushpin_state = 5;
  caches.last_program_url = L"https://pgm.invalid/";
  InstallationInfo info;
  ASSERT_TRUE(detail::installation_info(product(false), old_style(state, caches), info));
  EXPECT_EQ(info.edition, 7);
  EXPECT_EQ(info.real_edition, 7);  // -1 in the state: the edition stands in
  EXPECT_EQ(info.install_guid, L"{install}");
  EXPECT_EQ(info.persistent_guid, L"{persistent}");
  EXPECT_EQ(info.data_folder, state.data_folder);
  // This folder and the browser data folder below are not among the facts. The summary works them
  // out itself, and both lie beside the product's data folder, not inside it.
  EXPECT_EQ(info.persistent_data_folder, in_sandbox("var/lib/Lumiscan/Persistent Data"));
  EXPECT_EQ(info.browser_data_folder, in_sandbox("var/lib/Lumiscan/DUZivovev"));
  EXPECT_EQ(info.servers_def_path, L"/srv/servers.def");
  EXPECT_EQ(info.pushpin_state, 5);
  EXPECT_EQ(info.last_program_url, L"https://pgm.invalid/");
  EXPECT_EQ(info.previous_editions, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_TRUE(info.debug);
  EXPECT_FALSE(info.internal_version);  // "Release" by default
  EXPECT_EQ(info.build_id, L"b1");
  EXPECT_EQ(info.cookie, L"c1");
}

// The comparison is case-sensitive, so "internal" counts as an ordinary release.
TEST_F(InstallationInfoTest, InternalVersionOnlyForTheExactWord) {
  const std::pair<const wchar_t*, bool> cases[] = {{L"Internal", true}, {L"internal", false}, {L"Release", false}};
  for (const auto& [word, internal] : cases) {
    SCOPED_TRACE(narrow(word));
    InstallerCacheFacts caches;
    caches.version_type = word;
    InstallationInfo info;
    ASSERT_TRUE(detail::installation_info(product(false), old_style(state_with_folders(), caches), info));
    EXPECT_EQ(info.internal_version, internal);
  }
}

// The marker in the persistent folder counts only while there is no state. Once the state names a
// setup folder, a marker left in the persistent folder must not report a reboot.
TEST_F(InstallationInfoTest, TheSetupFolderDecidesAboutRebootMarkersOnceThereIsAState) {
  touch("var/lib/Lumiscan/Persistent Data/Reboot.txt");
  InstallationInfo info;
  ASSERT_TRUE(detail::installation_info(product(false), old_style(state_with_folders()), info));
  EXPECT_FALSE(info.reboot_pending);
  EXPECT_FALSE(info.qbx_reboot_pending);

  touch("opt/Brenvale/Setup/Reboot.txt");
  touch("opt/Brenvale/Setup/FwReboot.txt");
  make_folder("opt/Brenvale/Setup/QbxReboot.txt");  // a folder is no marker
  ASSERT_TRUE(detail::installation_info(product(false), old_style(state_with_folders()), info));
  EXPECT_TRUE(info.reboot_pending);
  EXPECT_TRUE(info.fw_reboot_pending);
  EXPECT_FALSE(info.qbx_reboot_pending);
}

// The return value is false, yet the caller can still rely on the persistent members and the
// reboot marker.
TEST_F(InstallationInfoTest, WithoutAStateOnlyThePersistentMembersAreFilled) {
  InstallerStateFacts state;  // not ok
  state.persistent_guid = L"{persistent}";
  touch("var/lib/Lumiscan/Persistent Data/Reboot.txt");
  InstallationInfo info;
  EXPECT_FALSE(detail::installation_info(product(false), old_style(state), info));
  EXPECT_TRUE(info.reboot_pending);
  EXPECT_EQ(info.persistent_guid, L"{persistent}");
  EXPECT_EQ(info.persistent_data_folder, in_sandbox("var/lib/Lumiscan/Persistent Data"));
  EXPECT_TRUE(info.install_guid.empty());
  // The -1 comes from the default of the facts, not from the record, whose own default is 0; a
  // caller can tell it from a real edition.
  EXPECT_EQ(info.edition, -1);
  EXPECT_TRUE(info.hardware_id.empty());

  // A file and a folder cannot share one path, so the marker goes first. The same record is passed
  // again with reboot_pending still true, so the next call must also clear it.
  std::filesystem::remove(test::sandbox_path("var/lib/Lumiscan/Persistent Data/Reboot.txt"));
  make_folder("var/lib/Lumiscan/Persistent Data/Reboot.txt");
  EXPECT_FALSE(detail::installation_info(product(false), old_style(state), info));
  EXPECT_FALSE(info.reboot_pending);
}

// The leading zero of 0x0A and the whole 0x00 byte must keep their two digits, or the length of
// the text would depend on the value.
TEST_F(InstallationInfoTest, HardwareIdentifierAsUpperCaseHexadecimal) {
  const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9c};
  EXPECT_EQ(detail::upper_hex(bytes, 4), L"0AFF009C");

  // One disk serial and no SMBIOS serials make the identifier predictable: compute_hardware_id
  // with the same input gives the expected bytes, whatever machine runs the test.
  testing::set_hardware_id_sources({[](std::uint32_t& n) {
                                      n = 0;
                                      return 0u;
                                    },
                                    [](std::uint32_t) { return DiskSerials{{"SERIAL-1"}}; }, [](SmbiosSerials&) {}});
  InstallationInfo info;
  ASSERT_TRUE(detail::installation_info(product(false), old_style(state_with_folders()), info));
  const HardwareId expected = compute_hardware_id("SERIAL-1", {});
  EXPECT_EQ(info.hardware_id, detail::upper_hex(expected.id32.data(), 32));
  EXPECT_EQ(info.machine_id, detail::upper_hex(expected.id16.data(), 16));
  // 32 bytes at two digits each.
  EXPECT_EQ(info.hardware_id.size(), 64u);
  EXPECT_EQ(info.hardware_id.find_first_of(L"abcdef"), std::wstring::npos);
}

// Prepares the two vantrel.ini files a new-style summary reads, one for the product and one for
// its definitions. Each product-dir value ends up as the last part of the folder: Qx gives
// opt/Lumiscan/Qx.
class NewStyleInstallationInfoTest : public InstallationInfoTest {
 protected:
  void SetUp() override {
    program_folders_in_sandbox(env_);
    test::write_file(test::sandbox_path("var/lib/Lumiscan/Vantrel/lumiscan-qx/vantrel.ini"),
                     "[lumiscan-qx]\nproduct-dir=Qx\ninstall_guid={new-guid}\ncookie=ck\npsh=ph\ngacid=ga\n");
    test::write_file(test::sandbox_path("var/lib/Lumiscan/Vantrel/lumiscan-defs/vantrel.ini"),
                     "[lumiscan-defs]\nproduct-dir=Defs\n");
  }

  // The flag source writes to the fixture through `this`, so the result must not outlive the test.
  // Both installer sources stay empty, so a new-style summary that read the old records would
  // throw.
  InstallationSources sources() {
    InstallationSources s;
    s.volatile_flag_set = [this](const std::wstring& id) {
      flag_asked = id;
      return true;
    };
    s.definitions_product_id = [] { return std::wstring(L"lumiscan-defs"); };
    s.product_edition = [](const std::wstring&) { return 12; };
    s.product_subedition = [](const std::wstring&) { return std::wstring(L"sub"); };
    return s;
  }

  std::wstring flag_asked;
  test::env_scope env_;
};

// The record starts with leftovers in two members that new-style products do not fill. They must
// come back empty and 0, so a caller may reuse a record.
TEST_F(NewStyleInstallationInfoTest, RecordFromTheInHouseFiles) {
  InstallationInfo info;
  info.previous_editions = {1};
  info.pushpin_state = 3;
  ASSERT_TRUE(detail::installation_info(product(true), sources(), info));
  EXPECT_EQ(info.program_folder, in_sandbox("opt/Lumiscan/Qx"));
  EXPECT_EQ(info.setup_folder, info.program_folder);
  EXPECT_EQ(info.servers_def_path, info.program_folder);
  EXPECT_EQ(info.definitions_folder, in_sandbox("opt/Lumiscan/Defs"));
  EXPECT_TRUE(info.internal_version);
  EXPECT_EQ(info.install_guid, L"{new-guid}");
  EXPECT_EQ(info.cookie, L"ck");
  EXPECT_EQ(info.psh, L"ph");
  EXPECT_EQ(info.gacid, L"ga");
  EXPECT_EQ(info.edition, 12);
  EXPECT_EQ(info.real_edition, 12);
  EXPECT_EQ(info.subedition, L"sub");
  EXPECT_TRUE(info.reboot_pending);
  // The flag is looked up by the full product id, not by the code after the hyphen.
  EXPECT_EQ(flag_asked, L"lumiscan-qx");
  EXPECT_TRUE(info.previous_editions.empty());
  EXPECT_EQ(info.pushpin_state, 0);
  EXPECT_FALSE(info.debug);
}

// The file is placed through the data directory function, so the test does not repeat the folder
// layout. The second round reuses the record and shows that 0 clears a flag set before.
TEST_F(NewStyleInstallationInfoTest, DebugFromTheSettingsIni) {
  const std::wstring data = detail::compute_data_directory(product(true), L"lumiscan-qx", L"");
  test::write_file(narrow(JoinPath(data, L"settings.ini")), "[Common]\nDebugLogging=1\n");
  InstallationInfo info;
  ASSERT_TRUE(detail::installation_info(product(true), sources(), info));
  EXPECT_TRUE(info.debug);
  test::write_file(narrow(JoinPath(data, L"settings.ini")), "[Common]\nDebugLogging=0\n");
  ASSERT_TRUE(detail::installation_info(product(true), sources(), info));
  EXPECT_FALSE(info.debug);
}

// Covers both ways the code can be absent: no hyphen at all, and a hyphen with nothing after it.
TEST_F(NewStyleInstallationInfoTest, ProductIdWithoutCodeIsFatal) {
  for (const wchar_t* id : {L"lumiscan", L"lumiscan-"}) {
    SCOPED_TRACE(narrow(id));
    InstallationInfo info;
    try {
      detail::installation_info(product(true, id), sources(), info);
      // Records the failure without leaving the loop, so the second id is still tried.
      ADD_FAILURE() << "nothing thrown";
    } catch (const exceptions::fatal& e) {
      EXPECT_EQ(e.code(), 87);
      EXPECT_STREQ(e.what(), "Invalid product id!");
    }
  }
}

// 2505 is 0x09C9 and fills the low half. 300 is 0x12C, of which only 0x2C fits in the top byte, so
// versions whose major numbers differ by 256 pack alike.
TEST(ProgramVersions, PackingKeepsLowBitsAndDropsTheFourthPart) {
  EXPECT_EQ(PackProgramVersion({10, 3, 2505, 1}), 0x0A0309C9u);
  EXPECT_EQ(PackProgramVersion({300, 1, 2, 3}), 0x2C010002u);
  EXPECT_EQ(PackProgramVersion({}), 0u);
}

TEST(ProgramVersions, NewStyleFromTheProductInfoFiles) {
  test::env_scope env;
  program_folders_in_sandbox(env);
  InstallationSources s;
  std::wstring folder_asked;
  s.installed_product_version = [&](const std::wstring& folder) {
    folder_asked = folder;
    return ProductInfoVersion{10, 3, 2505, 1};
  };
  s.running_product_version = [](const std::wstring&) { return ProductInfoVersion{}; };
  // Start values that match no expected result, so an output that was not written shows up.
  std::uint32_t installed = 1, running = 1;
  EXPECT_TRUE(detail::program_versions(product(true), s, &installed, &running));
  EXPECT_EQ(installed, 0x0A0309C9u);
  EXPECT_EQ(running, 0u);  // a missing file reads as 0.0.0.0
  EXPECT_EQ(folder_asked, product::detail::vantrel_common_files_dir(product(true), L"lumiscan-qx"));
  EXPECT_TRUE(detail::program_versions(product(true), s, nullptr, nullptr));
}

// The source captures `state` by reference, so the steps below change what the next call sees
// without building new sources.
TEST(ProgramVersions, OldStyleFromStateAndVolatileKey) {
  InstallerStateFacts state;
  InstallationSources s;
  s.installer_state = [&] { return state; };
  std::uint32_t installed = 1, running = 1;
  EXPECT_FALSE(detail::program_versions(product(false), s, &installed, &running));
  EXPECT_EQ(installed, 0xFFFFFFFFu);
  EXPECT_EQ(running, 1u);  // untouched without a state

  state.ok = true;  // restored setup.ini without a "program" component, no RunningVersion
  EXPECT_TRUE(detail::program_versions(product(false), s, &installed, &running));
  EXPECT_EQ(installed, 0xFFFFFFFFu);
  EXPECT_EQ(running, 0xFFFFFFFFu);

  state.program_version = 0x0A0309C9;
  p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lumiscan\\Brenvale\\Volatile");
  // A REG_DWORD is stored low byte first, so 01 00 02 0B reads as 0x0B020001. The explicit length
  // keeps the zero byte, which would otherwise end the string.
  ASSERT_EQ(p::testing::set_bytes(key, L"RunningVersion", p::REG_DWORD, std::string("\x01\x00\x02\x0B", 4)), 0);
  p::RegCloseKey(key);
  EXPECT_TRUE(detail::program_versions(product(false), s, &installed, &running));
  EXPECT_EQ(installed, 0x0A0309C9u);
  EXPECT_EQ(running, 0x0B020001u);
}

// The installer's own records in the sandbox, read by the default sources.
TEST(InstallationOfTheMachine, OldStyleProductFromRegistryAndSetupIni) {
  using testing::in_sandbox;
  std::uint32_t installed = 1, running = 1;
  InstallationInfo info;
  EXPECT_FALSE(GetProgramVersions(&installed, &running));  // nothing installed yet
  EXPECT_EQ(installed, 0xFFFFFFFFu);
  EXPECT_EQ(running, 1u);

  // The registry names the folders, and the setup folder in turn leads to the ini files and the
  // marker written below, so all of it must be in place before the summary is read.
  testing::put_text(testing::kProductKey, L"ProgramFolder", in_sandbox("program"));
  testing::put_text(testing::kProductKey, L"DataFolder", in_sandbox("data"));
  testing::put_text(testing::kProductKey, L"SetupFolder", in_sandbox("setup"));
  // setup.ini holds packed versions in decimal: 167971273 is 0x0A0309C9, or 10.3.2505, and
  // 168496141 is 0x0A0B0C0D, which names the definitions folder checked below.
  test::write_file(test::sandbox_path("setup/setup.ini"),
                   "[Common]\nEdition=1\nProductId=lumiscan-qx\n[NewInstaller]\nDirectory=Next\nLauncher=go.exe\n"
                   "[parts.program.current]\nname=qx\nversion=167971273\n[parts.program.groups]\nkvr_gen_core=1\n"
                   "[parts.dfq.current]\nname=defs\nversion=168496141\n");
  test::write_file(test::sandbox_path("setup/servers.def"), "[servers]\nVersionType=Internal\n");
  test::write_file(test::sandbox_path("setup/Stats.ini"),
                   "[PushPin]\nState=4\n[Urls]\nLastPgmUrl=https://pgm.invalid/x\n");
  test::write_file(test::sandbox_path("setup/Reboot.txt"), "");

  ASSERT_TRUE(GetInstallationInfo(info));
  EXPECT_EQ(info.program_folder, in_sandbox("program"));
  EXPECT_EQ(info.setup_folder, in_sandbox("setup"));
  EXPECT_EQ(info.edition, 1);
  EXPECT_EQ(info.real_edition, 1);
  // None of the records written above holds a GUID, so only its presence can be checked, not its
  // value.
  EXPECT_FALSE(info.install_guid.empty());
  EXPECT_TRUE(info.internal_version);
  EXPECT_EQ(info.pushpin_state, 4);
  EXPECT_EQ(info.last_program_url, L"https://pgm.invalid/x");
  EXPECT_EQ(info.servers_def_path, in_sandbox("setup/servers.def"));
  EXPECT_EQ(narrow(info.definitions_folder), test::sandbox_path("program/defs/0A0B0C0D"));
  EXPECT_TRUE(info.reboot_pending);

  ASSERT_TRUE(GetProgramVersions(&installed, &running));
  EXPECT_EQ(installed, 0x0A0309C9u);
  EXPECT_EQ(running, 0xFFFFFFFFu);
  testing::put_dword(std::wstring(testing::kProductKey) + L"\\Volatile", L"RunningVersion", 0x0B020001);
  // A null pointer skips the installed version and must not keep the running one from being
  // written.
  ASSERT_TRUE(GetProgramVersions(nullptr, &running));
  EXPECT_EQ(running, 0x0B020001u);
}

// One product-info.xml answers for both versions here. Rewriting it changes the next result, so
// the installed version is read afresh on each call.
TEST(InstallationOfTheMachine, NewStyleVersionsFromProductInfoFiles) {
  test::env_scope env;
  program_folders_in_sandbox(env);
  const std::wstring folder = product::detail::vantrel_common_files_dir(product(true), L"lumiscan-qx");
  test::write_file(narrow(JoinPath(folder, L"product-info.xml")),
                   "<product-info><version>10.3.2505.1</version></product-info>");
  std::uint32_t installed = 1, running = 1;
  EXPECT_TRUE(detail::program_versions(product(true), installation_sources(), &installed, &running));
  EXPECT_EQ(installed, 0x0A0309C9u);  // 0A 03 09 C9
  EXPECT_EQ(running, 0x0A0309C9u);
  test::write_file(narrow(JoinPath(folder, L"product-info.xml")),
                   "<product-info><version>300.1.2.3</version></product-info>");
  EXPECT_TRUE(detail::program_versions(product(true), installation_sources(), &installed, nullptr));
  EXPECT_EQ(installed, 0x2C010002u);
}

}  // namespace
}  // namespace qel::kalvik
