// Writes, deletes, the known stores, provider properties and enumeration of the settings module,
// over ini files in the sandbox (read back with Python's configparser) and the registry store
// (read back with regtool).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "log/testing/log_capture.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/module/settings_module.h"
#include "settings/paths/registry_stores.h"
#include "settings/storage/testing/registry_testing.h"
#include "settings/testing/module_testing.h"
#include "settings/testing/test_support.h"

namespace qel::settings {
namespace {

using testing::CachingSettingsModule;

// Every value of an ini file as sorted "section|key=value" lines after the encoding its mark
// names, read by Python's configparser.
std::string PythonIniValues(const std::wstring& file) {
  // The first output line is the encoding, so a test compares it together with the values. Turning
  // off interpolation, allowing only "=" as delimiter and keeping the case of keys stop the parser
  // from changing what the module wrote. A file without a mark is reported as utf-8-sig too. A
  // duplicate section or key makes the parser raise an error, which fails the status check below.
  const std::string script =
      qel::test::write_file(qel::test::sandbox_path("ini_values.py"),
                            "import configparser, sys\n"
                            "raw = open(sys.argv[1], 'rb').read()\n"
                            "encoding = 'utf-16' if raw[:2] in (b'\\xff\\xfe', b'\\xfe\\xff') else 'utf-8-sig'\n"
                            "parser = configparser.ConfigParser(interpolation=None, delimiters=('=',))\n"
                            "parser.optionxform = str\n"
                            "parser.read_string(raw.decode(encoding))\n"
                            "print(encoding)\n"
                            "lines = [s + '|' + k + '=' + v for s in parser.sections() for k, v in parser[s].items()]\n"
                            "print('\\n'.join(sorted(lines)))\n");
  int status = -1;
  // PYTHONIOENCODING fixes the output to UTF-8 whatever the locale, since the tests compare it
  // with literals that hold non-ASCII letters.
  const std::string output =
      qel::test::run_command("PYTHONIOENCODING=utf-8 python3 " + script + " '" + root::to_narrow(file) + "'", &status);
  EXPECT_EQ(status, 0) << output;
  return output;
}

// Quotes the whole registry path so that a shell leaves its backslashes alone. Only the exact name
// "CurrentUser" selects HKCU; any other store name ends up under HKLM, while its base key still
// comes from GetRegistryBaseKey.
std::string RegistryArgument(const std::wstring& subkey, const wchar_t* store = L"LocalMachine") {
  const std::string root = std::wstring_view(store) == L"CurrentUser" ? "HKCU" : "HKLM";
  return "'" + root + "\\" + root::to_narrow(GetRegistryBaseKey(store)) + "\\" + root::to_narrow(subkey) + "'";
}

// Holds one service-mode module for the tests. Those that need other modes switch it or reset it
// and make their own.
class SettingsWrites : public testing::SandboxStores {
 protected:
  void SetUp() override {
    SandboxStores::SetUp();
    module_ = MakeModule(ModeService);
  }
  // Asks the module for the path, so the tests inspect the very file it names. It must not be
  // called once module_ has been reset.
  std::wstring SettingsIni() { return module_->Paths().GetSettingsIniPath(); }

  std::shared_ptr<CachingSettingsModule> module_;
};

// Writes one value of each kind and checks the stored text with a separate parser before reading
// it through the module, so that a matching mistake in writing and reading cannot hide.
TEST_F(SettingsWrites, EveryKindIsWrittenToTheIniFileAndReadBack) {
  EXPECT_EQ(module_->SetProperty(L"wzcfg://settings/Common/Text", std::wstring(L"v\u00e4lue \u4e2d")), 0u);
  // Another scheme and store name, yet the value lands in the same ini file: it is listed below
  // under Common and read back through the wzcfg path.
  EXPECT_EQ(module_->SetProperty(L"bexalcfg://bexal5/Common/Small", std::int32_t{-5}), 0u);
  EXPECT_EQ(module_->SetProperty(PropertyPath(L"wzcfg://settings/Common/Big"), std::int64_t{1} << 40), 0u);
  EXPECT_EQ(module_->SetProperty(L"wzcfg://settings/Deep/Section/List", StringList{L"a;b", L"c\\d"}), 0u);
  EXPECT_EQ(module_->SetProperty(L"wzcfg://settings/Common/Blob", Blob{1, 2, 255}), 0u);
  // The expected texts show the stored forms. The bytes 1, 2, 255 become the base64 text AQL/
  // behind "BLOB:". In the list a semicolon separates items, so the one inside "a;b" and the
  // backslash inside "c\d" each get a backslash in front.
  EXPECT_EQ(PythonIniValues(SettingsIni()),
            "utf-8-sig\n"
            "Common|Big=1099511627776\n"
            "Common|Blob=BLOB:AQL/\n"
            "Common|Small=-5\n"
            "Common|Text=v\u00e4lue \u4e2d\n"
            "Deep.Section|List=a\\;b;c\\\\d\n");
  // What was written is read back, also once it is cached.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(module_->GetPropertyOrDefault(L"wzcfg://settings/Common/Text", L""), L"v\u00e4lue \u4e2d");
    EXPECT_EQ(module_->GetPropertyOrDefault(L"wzcfg://settings/Common/Small", std::int32_t{0}), -5);
    EXPECT_EQ(module_->GetPropertyOrDefault(L"wzcfg://settings/Deep/Section/List", StringList{}),
              (StringList{L"a;b", L"c\\d"}));
    EXPECT_EQ(module_->GetPropertyOrDefault(L"wzcfg://settings/Common/Blob", Blob{}), (Blob{1, 2, 255}));
  }
  // The tag tells where a cached value came from; here it must be the store, not a default or a
  // recorded miss.
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/Small"), source_tag::store);
}

// A file that starts with the UTF-16 mark stays UTF-16, and what it held stays.
TEST_F(SettingsWrites, AUtf16FileKeepsItsEncoding) {
  const std::u16string text = u"[Common]\r\nOld=\u00e9t\u00e9\r\n";
  std::string bytes = "\xff\xfe";
  // Low byte first, as the ff fe mark announces: U+00E9 becomes the bytes e9 00.
  for (char16_t unit : text) bytes += {static_cast<char>(unit & 0xff), static_cast<char>(unit >> 8)};
  WriteFile(ini_, "settings.ini", bytes);
  EXPECT_EQ(module_->SetProperty(L"wzcfg://settings/Common/New", std::wstring(L"n\u00e9")), 0u);
  EXPECT_EQ(PythonIniValues(SettingsIni()), "utf-16\nCommon|New=n\u00e9\nCommon|Old=\u00e9t\u00e9\n");
}

// These calls name the file, section and key directly instead of through a property path, so any
// ini file can be the target.
TEST_F(SettingsWrites, RawIniFilesAreWrittenAndDeletedByLocation) {
  const std::wstring raw = ini_ + L"/raw.ini";
  EXPECT_EQ(module_->SetIniProperty(raw.c_str(), L"Raw", L"Number", std::int32_t{7}), 0u);
  EXPECT_EQ(module_->SetIniProperty(raw.c_str(), L"Raw", L"Text", std::wstring(L"t")), 0u);
  EXPECT_EQ(module_->SetIniProperty(raw.c_str(), L"Raw", L"List", StringList{L"x", L"y"}), 0u);
  EXPECT_EQ(module_->SetIniProperty(raw.c_str(), L"Other", L"Blob", Blob{0}), 0u);
  EXPECT_EQ(PythonIniValues(raw), "utf-8-sig\nOther|Blob=BLOB:AA==\nRaw|List=x;y\nRaw|Number=7\nRaw|Text=t\n");
  EXPECT_EQ(module_->DeleteIniProperty(raw.c_str(), L"Raw", L"Text"), 0u);
  // A null key deletes the whole section: "Other" is gone from the listing below, while "Raw"
  // loses only its Text key.
  EXPECT_EQ(module_->DeleteIniProperty(raw.c_str(), L"Other", nullptr), 0u);
  EXPECT_EQ(PythonIniValues(raw), "utf-8-sig\nRaw|List=x;y\nRaw|Number=7\n");
  // The checks: null texts, an empty section, a wildcard section.
  test::expect_one_logged_failure(
      "Error setting property", [&] { return module_->SetIniProperty(raw.c_str(), L"", L"K", std::int32_t{1}); }, 87);
  test::expect_one_logged_failure(
      "Error setting property",
      [&] { return module_->SetIniProperty(raw.c_str(), L"***TaskGUID***", L"K", std::int32_t{1}); }, 87);
  // A null file name gives the same code, 87, as the empty and the wildcard section above. So does
  // a delete without a section, which must not be taken as a wish to empty the file.
  EXPECT_EQ(module_->SetIniProperty(nullptr, L"Raw", L"K", std::int32_t{1}), 87u);
  EXPECT_EQ(module_->DeleteIniProperty(raw.c_str(), nullptr, nullptr), 87u);
  // Same content as before the refused calls: none of them touched the file.
  EXPECT_EQ(PythonIniValues(raw), "utf-8-sig\nRaw|List=x;y\nRaw|Number=7\n");
}

TEST_F(SettingsWrites, WildcardsThatWereNotReplacedAreRefused) {
  WriteFile(ini_, "settings.ini", "[Common]\r\nKept=1\r\n");
  for (const wchar_t* path : {L"wzcfg://settings/***ProviderINI***/Key", L"wzcfg://settings/***TaskGUID***/Key"}) {
    SCOPED_TRACE(root::to_narrow(path));
    // A fresh capture for each path, so that the message logged for the first cannot satisfy the
    // check of the second.
    log::test::log_capture capture;
    EXPECT_EQ(module_->SetProperty(path, std::int32_t{5}), 87u);
    EXPECT_TRUE(capture.contains("error", "Property path should have its wildcards already substituted"));
  }
  log::test::log_capture capture;
  // A path that names only a store has no section to write to. It fails with the same code, 87,
  // but with a message of its own.
  EXPECT_EQ(module_->SetProperty(PropertyPath(L"wzcfg://settings"), std::int32_t{5}), 87u);
  EXPECT_TRUE(capture.contains("error", "Property section cannot be empty"));
  EXPECT_EQ(PythonIniValues(SettingsIni()), "utf-8-sig\nCommon|Kept=1\n");
}

TEST_F(SettingsWrites, DeletesRemoveKeysSectionsAndTheirCachedValues) {
  WriteFile(ini_, "settings.ini", "[Common]\r\nA=1\r\nB=2\r\n[Gone]\r\nC=3\r\n");
  // This read puts the value in the cache, so that the delete below has an entry to drop.
  EXPECT_EQ(module_->GetPropertyOrDefault(L"wzcfg://settings/Common/A", std::int32_t{0}), 1);
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/A"), source_tag::store);
  EXPECT_EQ(module_->DeleteProperty(L"wzcfg://settings/Common/A"), 0u);
  // Tag 0 means that the cache has no entry at all. That differs from not_found, which is an entry
  // recording that the value is missing, as the end of this test shows.
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/A"), 0u);
  // A path without a key stands for the whole section.
  EXPECT_EQ(module_->DeleteProperty(PropertyPath(L"wzcfg://settings/Gone")), 0u);
  EXPECT_EQ(PythonIniValues(SettingsIni()), "utf-8-sig\nCommon|B=2\n");
  std::int32_t value = 9;
  EXPECT_EQ(module_->GetProperty(L"wzcfg://settings/Common/A", value), 3u);
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/A"), source_tag::not_found);  // filled again
  // The cast picks the overload that takes a text. A null text gives 0xFFFFFFFF here, not the 87
  // of other refused arguments.
  EXPECT_EQ(module_->DeleteProperty(static_cast<const wchar_t*>(nullptr)), 0xFFFFFFFFu);
}

// Every mode that keeps a read cache, also those whose stores report no changes (mode bits 1
// and 2 together stop the reports): what a local write or delete leaves is what the next read
// finds, for a value of its own and for one that a key of the secondary store stands for.
TEST_F(SettingsWrites, EveryCachingModeReadsBackItsOwnWritesAndDeletes) {
  // Drops the fixture's module first, so that in each round only the module of the mode under test
  // works on the files.
  module_.reset();
  // As sums of bits, 3, 7, 11 and 15 contain both 1 and 2, so their stores report no changes; 5 is
  // 4 + 1 and lacks bit 2.
  for (const Mode mode : {Mode(3), Mode(5), Mode(7), Mode(11), ModeService, Mode(15)}) {
    SCOPED_TRACE(mode);
    // Written anew in each round, because the round before deleted these keys.
    WriteFile(ini_, "settings.ini", "[Gone]\r\nA=1\r\n");
    WriteFile(def_, "config.def", "[settings.Common]\r\nFallback=1\r\n");
    auto module = MakeModule(mode);
    // Without a cache the reads below would go to the stores and prove nothing about stale
    // entries.
    ASSERT_TRUE(module->HasCache());
    // Returns 0 for a missing value, which is why the test writes only 1 and 2.
    const auto read = [&](const wchar_t* path) { return module->GetPropertyOrDefault(path, std::int32_t{0}); };
    for (const wchar_t* path : {L"wzcfg://settings/Common/Written", L"mem://store/Common/Written"}) {
      SCOPED_TRACE(root::to_narrow(path));
      EXPECT_EQ(read(path), 0);  // missing, and cached as missing
      EXPECT_EQ(module->SetProperty(path, std::int32_t{1}), 0u);
      EXPECT_EQ(read(path), 1);
      // Now an existing value sits in the cache, not a recorded miss, and the write has to
      // displace that as well.
      EXPECT_EQ(module->SetProperty(path, std::int32_t{2}), 0u);
      EXPECT_EQ(read(path), 2);
      EXPECT_EQ(module->DeleteProperty(path), 0u);
      EXPECT_EQ(read(path), 0);
    }
    // The fallback key of config.def answers for the settings path.
    const wchar_t* main_path = L"wzcfg://settings/Common/Fallback";
    // The section in config.def joins the store and section of the main path with a dot: settings
    // and Common give "settings.Common".
    const wchar_t* fallback_path = L"wzdef://config/settings.Common/Fallback";
    EXPECT_EQ(read(main_path), 1);
    // The write names the fallback path, but the stale value was cached by a read of the main
    // path. The next read returns 2 only if the write also reaches that other entry; the delete
    // below needs the same.
    EXPECT_EQ(module->SetProperty(fallback_path, std::int32_t{2}), 0u);
    EXPECT_EQ(read(main_path), 2);
    EXPECT_EQ(module->DeleteProperty(fallback_path), 0u);
    EXPECT_EQ(read(main_path), 0);
    // A whole section.
    EXPECT_EQ(read(L"wzcfg://settings/Gone/A"), 1);
    // The value cached one line above lies below the deleted section, so the delete has to drop
    // entries for keys that it does not name.
    EXPECT_EQ(module->DeleteProperty(PropertyPath(L"wzcfg://settings/Gone")), 0u);
    EXPECT_EQ(read(L"wzcfg://settings/Gone/A"), 0);
  }
}

// Runs deletes by store number and checks after each one both what went and what had to stay.
TEST_F(SettingsWrites, KnownStoresByNumber) {
  WriteFile(ini_, "settings.ini", "[Section]\r\nK=1\r\nL=2\r\n");
  testing::RegTool("set " + RegistryArgument(L"Section") + " V REG_DWORD 1");
  // A subkey, so that deleting the section below has to remove a nested key too.
  testing::RegTool("set " + RegistryArgument(L"Section\\Sub") + " W REG_SZ w");
  testing::RegTool("set " + RegistryArgument(L"Kept") + " X REG_DWORD 2");
  // Number 7 names no store: nothing is deleted anywhere.
  EXPECT_EQ(module_->DeleteKnownStoreProperty(7, L"Section", nullptr), 0u);
  EXPECT_EQ(PythonIniValues(SettingsIni()), "utf-8-sig\nSection|K=1\nSection|L=2\n");
  EXPECT_EQ(testing::RegTool("get " + RegistryArgument(L"Section") + " V"), "1\n");
  // 0: the settings ini file, one key.
  EXPECT_EQ(module_->DeleteKnownStoreProperty(0, L"Section", L"K"), 0u);
  EXPECT_EQ(PythonIniValues(SettingsIni()), "utf-8-sig\nSection|L=2\n");
  // 3: the whole section of "LocalMachine".
  EXPECT_EQ(module_->DeleteKnownStoreProperty(3, L"Section", nullptr), 0u);
  testing::RegTool("list " + RegistryArgument(L"Section"), 2);  // the key is gone
  EXPECT_EQ(testing::RegTool("get " + RegistryArgument(L"Kept") + " X"), "2\n");
  // A missing section is refused with 87; it does not mean the whole store.
  EXPECT_EQ(module_->DeleteKnownStoreProperty(3, nullptr, nullptr), 87u);
  // 4: "CurrentUser", and only it, whatever the machine's store holds under the same name.
  for (const wchar_t* store : {L"LocalMachine", L"CurrentUser"})
    testing::RegTool("set " + RegistryArgument(L"Both", store) + " U REG_DWORD 4");
  EXPECT_EQ(module_->DeleteKnownStoreProperty(4, L"Both", L"U"), 0u);
  testing::RegTool("get " + RegistryArgument(L"Both", L"CurrentUser") + " U", 2);
  EXPECT_EQ(testing::RegTool("get " + RegistryArgument(L"Both") + " U"), "4\n");
}

// The second SetDefault returns 183 because a default was there already, yet it still replaces it.
// The read between the two caches "first", so the last read would still return that if the cached
// entry survived.
TEST_F(SettingsWrites, SetDefaultReplacesAndTheCacheServesTheNewDefault) {
  const wchar_t* path = L"wzcfg://settings/Common/Defaulted";
  EXPECT_EQ(module_->SetDefault(path, std::wstring(L"first")), 0u);
  EXPECT_EQ(module_->GetPropertyOrDefault(path, L""), L"first");
  EXPECT_EQ(module_->CachedTag(path), source_tag::defaults);
  EXPECT_EQ(module_->SetDefault(path, std::wstring(L"second")), 183u);
  EXPECT_EQ(module_->GetPropertyOrDefault(path, L""), L"second");
}

// ---- Provider properties ----

TEST_F(SettingsWrites, ProviderPropertiesUseTheProviderAsStore) {
  const wchar_t* wildcard = L"wzcfg://***ProviderINI***/Section/Key";
  EXPECT_EQ(module_->SetProviderProperty(L"Prov", wildcard, std::int32_t{5}), 0u);
  // A path that spells out the store is accepted when the store is the provider itself.
  EXPECT_EQ(module_->SetProviderProperty(L"Prov", L"wzcfg://Prov/Section/Text", L"direct"), 0u);
  EXPECT_EQ(PythonIniValues(ini_ + L"/Prov.ini"), "utf-8-sig\nSection|Key=5\nSection|Text=direct\n");
  {
    // Another store: 87, returned without a log record, and nothing written.
    log::test::log_capture capture;
    EXPECT_EQ(module_->SetProviderProperty(L"Prov", L"wzcfg://Other/Section/Key", std::int32_t{5}), 87u);
    EXPECT_TRUE(capture.messages("error", "settings").empty());
    EXPECT_FALSE(std::filesystem::exists(root::to_narrow(ini_) + "/Other.ini"));
  }
  // A read needs a default of the path: without one 3 and the output stays.
  std::int32_t number = 42;
  EXPECT_EQ(module_->GetProviderProperty(L"Prov", wildcard, number), 3u);
  EXPECT_EQ(number, 42);
  // One default on the wildcard path serves every provider, here both "Prov" and "Empty".
  ASSERT_EQ(module_->SetDefault(wildcard, std::int32_t{1}), 0u);
  EXPECT_EQ(module_->GetProviderProperty(L"Prov", wildcard, number), 0u);
  EXPECT_EQ(number, 5);  // the stored value
  EXPECT_EQ(module_->GetProviderProperty(L"Empty", wildcard, number), 0u);
  EXPECT_EQ(number, 1);  // no stored value: the default
  ASSERT_EQ(module_->SetDefault(L"wzcfg://Prov/Section/Text", std::wstring(L"default")), 0u);
  wchar_t buffer[5] = L"old";
  // "direct" needs seven characters with its terminator and the buffer holds five. The call
  // returns 122 and leaves the first four characters and a terminator.
  EXPECT_EQ(module_->GetProviderProperty(L"Prov", L"wzcfg://Prov/Section/Text", buffer, 5), 122u);
  EXPECT_STREQ(buffer, L"dire");
  // This path has no default, which alone would give 3. Getting 87 shows that the empty buffer is
  // refused before the default is looked up.
  test::expect_one_logged_failure(
      "Error getting provider property",
      [&] { return module_->GetProviderProperty(L"Prov", L"wzcfg://Prov/Section/Missing", buffer, 0); }, 87u);
}

TEST_F(SettingsWrites, ProviderPropertiesNeedModeBitEight) {
  // Mode 5 is 4 + 1, so bit 8 is missing. Both calls then return 10, and the write creates no
  // file.
  module_->SetIntegrationMode(Mode(5));
  std::int32_t number = 0;
  EXPECT_EQ(module_->SetProviderProperty(L"Prov", L"wzcfg://***ProviderINI***/Section/Key", std::int32_t{5}), 10u);
  EXPECT_EQ(module_->GetProviderProperty(L"Prov", L"wzcfg://***ProviderINI***/Section/Key", number), 10u);
  EXPECT_FALSE(std::filesystem::exists(root::to_narrow(ini_) + "/Prov.ini"));
}

// ---- Enumeration ----

TEST_F(SettingsWrites, EnumerationListsTheKeysOfASection) {
  WriteFile(ini_, "settings.ini", "[Common]\r\nA=1\r\nB=2\r\n[Other]\r\nC=3\r\n");
  module_.reset();  // its handlers would answer the client's request
  for (Mode mode : {ModeService, ModeClientProcess}) {
    SCOPED_TRACE(mode);
    auto module = MakeModule(mode);
    log::test::log_capture capture;
    // Starts with an entry that must be gone afterwards: the result replaces the list instead of
    // adding to it.
    StringList listed{L"replaced"};
    EXPECT_EQ(module->EnumerateProperties(PropertyPath(L"wzcfg://settings/Common"), listed), 0u);
    // Sorted so that the test does not depend on the order in which the keys are found.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (StringList{L"wzcfg://settings/Common/A", L"wzcfg://settings/Common/B"}));
    // In mode 10 nobody answered the request: that is no error.
    EXPECT_TRUE(capture.messages("error", "settings").empty());
  }
  auto module = MakeModule(ModeService);
  StringList listed;
  // Enumeration needs a section, and one without wildcards. A path with only a store and one with
  // an unreplaced wildcard both fail with 87 and one log record.
  test::expect_one_logged_failure(
      "Error enumerating properties",
      [&] { return module->EnumerateProperties(PropertyPath(L"wzcfg://settings"), listed); }, 87u);
  test::expect_one_logged_failure(
      "Error enumerating properties",
      [&] { return module->EnumerateProperties(PropertyPath(L"wzcfg://settings/***TaskGUID***"), listed); }, 87u);
}

}  // namespace
}  // namespace qel::settings
