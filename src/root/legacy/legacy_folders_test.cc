/*
 * Checks folder resolution and the choice between ini file and registry without touching a real
 * registry or disk. Each test builds a fake_machine, which puts table lookups in place of the
 * system functions, fills its tables and compares the resolved configuration with literal paths.
 * The environment variables TEMP and TMP are the exception: they are really changed in the
 * process.
 */
#include "root/legacy/legacy_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>

#include "platform/winerror.h"
#include "root/legacy/legacy_config.h"

namespace qel::root {
namespace {

const std::wstring kProductKey = L"Software\\BEXAL Software\\Bexal";

// A machine described by tables: registry values and keys, folders and files.
class fake_machine {
 public:
  std::map<std::wstring, std::wstring> strings;  // key + "|" + value name
  std::map<std::wstring, std::uint32_t> dwords;
  std::set<std::wstring> keys, folders, files;
  std::wstring executable = L"/opt/app/bugreport";

  // The functions capture this, so the object must stay in place while anything is resolved. The
  // destructor restores the real system before the tables are destroyed.
  fake_machine() {
    auto& s = detail::system_access();
    s.machine_string = [this](const std::wstring& key, const wchar_t* value) -> std::optional<std::wstring> {
      auto it = strings.find(key + L"|" + value);
      return it == strings.end() ? std::nullopt : std::optional(it->second);
    };
    s.machine_dword = [this](const std::wstring& key, const wchar_t* value) -> std::optional<std::uint32_t> {
      auto it = dwords.find(key + L"|" + value);
      return it == dwords.end() ? std::nullopt : std::optional(it->second);
    };
    s.machine_key_exists = [this](const std::wstring& key) { return keys.count(key) > 0; };
    // A path listed in both tables counts as a file.
    s.path_kind = [this](const std::wstring& path) { return files.count(path) ? 1 : folders.count(path) ? 2 : 0; };
    s.create_directory = [this](const std::wstring& path, std::uint32_t* code) {
      // The comma expression stores the error and then returns false. On success *code is left
      // alone, as CreateFolderWithSddl has already set it to ERROR_SUCCESS.
      if (folders.count(path)) return *code = platform::ERROR_ALREADY_EXISTS, false;
      folders.insert(path);
      return true;
    };
    s.executable_path = [this] { return executable; };
    s.current_folder = [] { return std::wstring(L"/work"); };
    setenv("TEMP", "/tmp/t", 1);
  }
  ~fake_machine() { detail::reset_system_access(); }
};

legacy_configuration resolved() {
  legacy_configuration c;
  c.product_key = kProductKey;
  ResolveFolders(c);
  return c;
}

TEST(LegacyFolders, RegistryValuesThenDefaultsBesideTheProgram) {
  fake_machine m;
  m.strings[kProductKey + L"|DataFolder"] = L"/srv/data \t\r\n";
  m.strings[kProductKey + L"|LogFolder"] = L"/var/log/x/";
  m.folders = {L"/srv/data", L"/srv/data/journal", L"/var/log/x", L"/opt/app"};
  // The UseRegistry value is absent, so the data folder must contain bexal5.ini; without that
  // entry /srv/data would be rejected. The dll marks /opt/app as the program folder in the same
  // way.
  m.files = {L"/opt/app/qelCmnOS.dll", L"/srv/data/bexal5.ini"};
  const legacy_configuration c = resolved();
  EXPECT_EQ(c.temp_folder, L"/tmp/t/_bexal_");
  EXPECT_EQ(c.temp_base, L"/tmp/t/_bexal_");
  EXPECT_EQ(c.program_folder, L"/opt/app");
  EXPECT_EQ(c.data_folder, L"/srv/data");
  EXPECT_EQ(c.settings_file, L"/srv/data/bexal5.ini");
  EXPECT_EQ(c.journal_folder, L"/srv/data/journal");
  EXPECT_EQ(c.journal_folder_utf8, "/srv/data/journal");
  // The trailing slash is gone, which shows that the value was normalised before the check, since
  // the table holds only /var/log/x.
  EXPECT_EQ(c.log_folder, L"/var/log/x");
  EXPECT_EQ(c.report_folder, L"/srv/data");  // no "report" folder: the data folder itself
  EXPECT_EQ(c.licence_file, L"/srv/data");
}

TEST(LegacyFolders, NothingOnDiskGivesTheFallbacks) {
  fake_machine m;
  m.executable = L"/opt/none/bugreport";
  // Must follow the construction of the fake machine, which sets TEMP. With it gone, TMP is used.
  unsetenv("TEMP");
  setenv("TMP", "/tmp/u", 1);
  const legacy_configuration c = resolved();
  EXPECT_EQ(c.temp_folder, L"/tmp/u/_bexal_");
  EXPECT_EQ(c.program_folder, L"/opt/none");
  EXPECT_EQ(c.data_folder, L"/opt/none/DATA");
  EXPECT_EQ(c.journal_folder, L"/opt/none/DATA/journal");
  EXPECT_EQ(c.firewall_folder, L"/opt/none/DATA/fw");
  // Its row has no sub-folder name, so nothing is made up when the data folder is missing.
  EXPECT_EQ(c.licence_file, L"");
  unsetenv("TMP");
}

TEST(LegacyFolders, RegistryFolderThatFailsItsCheckFallsBack) {
  fake_machine m;
  m.strings[kProductKey + L"|ProgramFolder"] = L"/opt/elsewhere";  // has no qelCmnOS.dll
  m.files = {L"/opt/app/qelCmnOS.dll"};
  m.folders = {L"/opt/app"};
  // /opt/elsewhere/qelCmnOS.dll is not in the table, so the registry value is dropped and the
  // folder of the executable, which has the file, wins.
  EXPECT_EQ(resolved().program_folder, L"/opt/app");
}

TEST(LegacyFolders, CheckAndCreateFolders) {
  fake_machine m;
  m.folders = {L"/d"};
  m.files = {L"/d/a", L"/d/b"};
  // The null entry is skipped, so a count of 3 asks for two files.
  const wchar_t* const both[] = {L"a", nullptr, L"b"};
  const wchar_t* const missing[] = {L"a", L"c"};
  EXPECT_TRUE(CheckFolder(L"/d", both, 3, nullptr));
  EXPECT_FALSE(CheckFolder(L"/d", missing, 2, nullptr));
  EXPECT_TRUE(CheckFolder(L"/d", nullptr, 0, nullptr));
  EXPECT_FALSE(CheckFolder(L"/e", nullptr, 0, nullptr));
  // The same folder failed with count 0 just before; a negative count creates it in the table, and
  // the second probe then finds it.
  EXPECT_TRUE(CheckFolder(L"/e", nullptr, -1, L"O:BAG:BAD:(A;CIOI;DTFW;;;BU)"));  // created
  EXPECT_EQ(CreateFolderWithSddl(L"/f", nullptr), 1);
  EXPECT_EQ(CreateFolderWithSddl(L"/f", nullptr), -1);
}

TEST(LegacyFolders, SettingsMovedToTheRegistry) {
  fake_machine m;
  m.dwords[kProductKey + L"\\properties|UseRegistry"] = 1;
  m.keys = {kProductKey + L"\\properties\\settings", kProductKey + L"\\properties\\extra"};
  legacy_configuration c;
  c.product_key = kProductKey;
  // An empty settings_file stands for the main ini name, which has no folder part, so the data
  // folder plays no role yet. This call also caches the switch for the rest of the test.
  EXPECT_EQ(GetSettingsLocation(c).location, kProductKey + L"\\properties\\settings");
  EXPECT_TRUE(GetSettingsLocation(c).in_registry);
  c.data_folder = L"/srv/data";
  c.settings_file = L"/srv/data/extra.v2.ini";
  EXPECT_EQ(GetSettingsLocation(c).location, kProductKey + L"\\properties\\extra");
  c.settings_file = L"/srv/data/product.ini";  // the product's further ini file stays a file
  EXPECT_FALSE(GetSettingsLocation(c).in_registry);
  // The name is that of the main settings, whose key is already remembered as found, yet the
  // folder comparison comes first and keeps it a file.
  c.settings_file = L"/elsewhere/bexal5.ini";  // not in the data folder
  EXPECT_FALSE(GetSettingsLocation(c).in_registry);
}

TEST(LegacyFolders, SettingsStayInFilesWithoutTheSwitch) {
  fake_machine m;
  // The key exists on purpose: without the switch it is not even looked up. The reset at the end
  // of each fake machine matters here, as a cached 1 from another test would change the answer.
  m.keys = {kProductKey + L"\\properties\\settings"};
  legacy_configuration c;
  c.product_key = kProductKey;
  const settings_location location = GetSettingsLocation(c);
  EXPECT_FALSE(location.in_registry);
  EXPECT_EQ(location.location, L"bexal5.ini");
}

}  // namespace
}  // namespace qel::root
