// The store paths against the process-wide settings configuration: folders, file paths, the
// accessors registered with the front end, the location rules, registry folders and stores.
#include "settings/storage/store_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kalvik/paths.h"
#include "log/testing/log_capture.h"
#include "platform/testing/winreg_test_support.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/ini_name/settings_ini_name.h"
#include "settings/paths/registry_stores.h"
#include "settings/property_error.h"
#include "settings/settings_config.h"
#include "settings/storage/accessors/aggregating_accessor.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/registry/registry_accessor.h"
#include "settings/storage/testing/registry_testing.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings {
namespace {

namespace p = qel::platform;
using settings::testing::RegTool;
using settings::testing::ThrownCode;
using settings_lite::Value;

// Creates the folder and returns its path without a trailing "/". The tests append the "/"
// themselves in what they expect, which checks the normalising of folders as well.
std::wstring SandboxFolder(const std::string& name) {
  std::filesystem::create_directories(test::sandbox_path(name));
  return root::to_wide(test::sandbox_path(name));
}

// The store paths of a test owner, with sandbox folders unless a test names others.
class StorePaths : public ::testing::Test {
 protected:
  // Makes the folders but does not configure them. The configuration is process-wide and the store
  // paths apply it in their constructor, so a test calls ConfigureStoreFolders before Make.
  void SetUp() override {
    ini_ = SandboxFolder("data");
    def_ = SandboxFolder("program/Setup");
  }
  // The store paths keep a reference to owner_. A test holds the result in a local variable, which
  // is gone before the fixture and its owner are.
  std::unique_ptr<BexalStorePaths> Make() { return std::make_unique<BexalStorePaths>(owner_); }
  // Asks the front end directly and not the store paths, so a changed configuration is not applied
  // by this call. A store without an accessor of its own gets one from the factory of its scheme.
  settings_lite::Storages::AccessorPtr AccessorOf(const wchar_t* scheme, const wchar_t* store) {
    return owner_.front_end.storages().getAccessor(scheme, store);
  }
  // Gives a marker text in place of a path when the accessor is of another kind, so a wrong kind
  // shows up as a readable mismatch and not as a null dereference.
  std::wstring IniPathOf(const wchar_t* scheme, const wchar_t* store) {
    const auto* ini = dynamic_cast<settings_accessor::IniAccessor*>(AccessorOf(scheme, store).get());
    return ini ? ini->path() : L"(not an ini accessor)";
  }

  // GoogleTest builds a new fixture for each test, so accessors registered in one test are not
  // there in the next.
  testing::TestDefaultsOwner owner_;
  std::wstring ini_, def_;
};

TEST_F(StorePaths, ConfiguredFoldersNameTheKnownStores) {
  testing::ConfigureStoreFolders(ini_, def_);
  const auto paths = Make();
  EXPECT_EQ(paths->GetIniStoreFolder(), ini_ + L"/");
  EXPECT_EQ(paths->GetDefStoreFolder(), def_ + L"/");
  EXPECT_EQ(paths->GetSettingsIniName(), GetSettingsIniFileName());
  EXPECT_EQ(paths->GetSettingsIniPath(), ini_ + L"/settings.ini");
  EXPECT_EQ(paths->GetServersDefPath(), def_ + L"/servers.def");
  EXPECT_EQ(paths->GetConfigDefPath(), def_ + L"/config.def");
  EXPECT_EQ(paths->GetServersDefName(), L"servers.def");
  EXPECT_EQ(paths->GetConfigDefName(), L"config.def");
  // "settings" and "servers" are stores known by name. "other" and "more" are not, so their paths
  // come from the factories: folder, store name and the extension of the scheme, as in "other" to
  // <ini folder>/other.ini.
  EXPECT_EQ(IniPathOf(L"wzcfg", L"settings"), ini_ + L"/settings.ini");
  EXPECT_EQ(IniPathOf(L"wzcfg", L"other"), ini_ + L"/other.ini");
  EXPECT_EQ(IniPathOf(L"wzdef", L"servers"), def_ + L"/servers.def");
  EXPECT_EQ(IniPathOf(L"wzdef", L"more"), def_ + L"/more.def");
  // The config store is a chain over other stores and not one file, so its kind is checked here
  // and not a path.
  EXPECT_NE(dynamic_cast<settings_accessor::aggregating_accessor*>(AccessorOf(L"wzdef", L"config").get()), nullptr);
  // The old spellings reach the same stores.
  EXPECT_EQ(owner_.front_end.normalizePath(settings_lite::PropertyPath(L"bexalcfg://bexal5/Common/Key")).getRawText(),
            L"wzcfg://settings/Common/Key");
  EXPECT_EQ(owner_.front_end.normalizePath(settings_lite::PropertyPath(L"bexaldef://config/a/b")).getRawText(),
            L"wzdef://config/a/b");
}

TEST_F(StorePaths, AnEmptyIniFolderIsTheDataFolder) {
  log::test::log_capture capture;
  testing::ConfigureStoreFolders(L"", def_);
  const auto paths = Make();
  std::wstring data = kalvik::GetDataDirectory();
  // The store paths hand folders out with a trailing "/", so one is added where the data folder
  // has none; a second one would break the comparison.
  if (data.back() != L'/') data += L'/';
  EXPECT_EQ(paths->GetIniStoreFolder(), data);
  EXPECT_EQ(paths->GetSettingsIniPath(), data + L"settings.ini");
  const std::string message =
      "paths.ini_store configuration is empty, settings ini store folder to qel::kalvik::GetDataDirectory.";
  // Compares the whole list: Make logs the message once, and the two getters after it add nothing
  // because the configuration has not changed since.
  EXPECT_EQ(capture.messages("info", "settings"), std::vector<std::string>{message});
  paths->Reload();  // once per application
  EXPECT_EQ(capture.messages("info", "settings").size(), 2u);
}

// With no def folder configured, "Setup/" under the program folder is used, and the program folder
// comes from the ProgramFolder value of the product's registry key. For <sandbox>/opt/product that
// gives <sandbox>/opt/product/Setup/config.def.
TEST_F(StorePaths, AnEmptyDefFolderIsTheProgramFoldersSetup) {
  const std::wstring program = SandboxFolder("opt/product");
  // Has to be written before Make, because the constructor already works out the def folder.
  settings::testing::SetMachineValue(kalvik::GetProductRegistryKey(), L"ProgramFolder", p::REG_SZ,
                                     p::testing::utf16z(program));
  testing::ConfigureStoreFolders(ini_, L"");
  const auto paths = Make();
  EXPECT_EQ(paths->GetDefStoreFolder(), program + L"/Setup/");
  EXPECT_EQ(paths->GetPhysicalPath(PropertyPath(L"wzdef://config/a/b")), program + L"/Setup/config.def");
}

// Holds as long as the product key has no ProgramFolder value, such as the one the test above
// writes. The def folder then becomes the marker for no store, which is logged as an error, while
// construction succeeds and the wzcfg stores keep working.
TEST_F(StorePaths, WithoutAProgramFolderTheDefStoresAreOff) {
  log::test::log_capture capture;
  testing::ConfigureStoreFolders(ini_, L"");
  const auto paths = Make();  // no installed product: no program folder
  EXPECT_EQ(paths->GetDefStoreFolder(), L":none:\\");
  EXPECT_TRUE(capture.contains("error", "No def store folder: the def stores are disabled"));
  // A read from a store that is switched off throws; it does not answer as if the key were merely
  // missing.
  EXPECT_THROW(owner_.front_end.Read(settings_lite::PropertyPath(L"wzdef://config/a/b")), exceptions::error);
  EXPECT_EQ(IniPathOf(L"wzcfg", L"settings"), ini_ + L"/settings.ini");
}

TEST_F(StorePaths, AnIniFolderInTheRegistryHoldsRegistryStores) {
  testing::ConfigureStoreFolders(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\QelTest\\Props", def_);
  const auto paths = Make();
  EXPECT_EQ(paths->GetIniStoreFolder(), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\QelTest\\Props\\");
  EXPECT_EQ(paths->GetSettingsIniPath(), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\QelTest\\Props\\settings");
  // Covers both ways to an accessor: "settings" is registered by name and "other" comes from the
  // scheme's factory. Both have to follow the folder into the registry.
  for (const wchar_t* store : {L"settings", L"other"}) {
    SCOPED_TRACE(root::to_narrow(store));
    const auto* registry = dynamic_cast<settings_accessor::RegistryAccessor*>(AccessorOf(L"wzcfg", store).get());
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->root(), p::HKEY_LOCAL_MACHINE);
    EXPECT_EQ(registry->store_key_path(), std::wstring(L"SOFTWARE\\QelTest\\Props\\") + store);
  }
  // Reads back through the registry tool and not the front end, so the test sees the key that was
  // really written. The integer 1 and the text "v" both come back as text.
  owner_.front_end.Write(settings_lite::PropertyPath(L"wzcfg://settings/Common/PropertyCommunity"),
                         Value(std::int32_t{1}));
  owner_.front_end.Write(settings_lite::PropertyPath(L"wzcfg://other/S/K"), Value(std::wstring(L"v")));
  EXPECT_EQ(RegTool("get 'HKLM\\SOFTWARE\\QelTest\\Props\\settings\\Common' PropertyCommunity"), "1\n");
  EXPECT_EQ(RegTool("get 'HKLM\\SOFTWARE\\QelTest\\Props\\other\\S' K"), "v\n");
}

// The marker is configured without its "\" and comes back with it, as kNoPhysicalStore spells it.
// The three paths below stand for the chain, a store known by name and a store left to the
// factory; being off has to reach all of them.
TEST_F(StorePaths, NoneSwitchesTheDefStoresOff) {
  testing::ConfigureStoreFolders(ini_, L":none:");
  const auto paths = Make();
  EXPECT_EQ(paths->GetDefStoreFolder(), L":none:\\");
  for (const wchar_t* path : {L"wzdef://config/a/b", L"wzdef://servers/a/b", L"wzdef://other/a/b"}) {
    SCOPED_TRACE(root::to_narrow(path));
    EXPECT_THROW(owner_.front_end.Read(settings_lite::PropertyPath(path)), exceptions::error);
  }
  EXPECT_EQ(IniPathOf(L"wzcfg", L"settings"), ini_ + L"/settings.ini");
}

TEST_F(StorePaths, LocationRules) {
  testing::ConfigureStoreFolders(ini_, def_);
  const auto paths = Make();
  // A registered path comes first, then the rule for the store type. "extra" has no registration
  // and becomes folder, name and ".ini". "CONFIG" is not taken for the chain, so it is handled
  // like any other def store and keeps its spelling. For registry and memory stores the location
  // is the bare store name.
  const struct {
    const wchar_t* path;
    std::wstring physical;
  } rows[] = {
      {L"wzcfg://settings/a/b", ini_ + L"/settings.ini"},
      {L"wzcfg://extra/a/b", ini_ + L"/extra.ini"},
      {L"wzdef://config/a/b", def_ + L"/config.def"},
      {L"wzdef://CONFIG/a/b", def_ + L"/CONFIG.def"},  // "config" compares with case
      {L"wzdef://servers/a/b", def_ + L"/servers.def"},
      {L"wzdef://other", def_ + L"/other.def"},
      {L"registry://LocalMachine/a/b", L"LocalMachine"},
      {L"mem://scratch/a/b", L"scratch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(root::to_narrow(row.path));
    EXPECT_EQ(paths->GetPhysicalPath(PropertyPath(row.path)), row.physical);
  }
  // The three calls fail for related reasons: rescfg is a scheme whose type has no location, while
  // IniFile and Unknown are types without a scheme, so no store path can be formed from them.
  EXPECT_EQ(ThrownCode([&] { paths->GetPhysicalPath(PropertyPath(L"rescfg://x/a/b")); }), 13);
  EXPECT_EQ(ThrownCode([&] { paths->SetStorePath(StoreType::IniFile, L"x", L"/x.ini"); }), 13);
  EXPECT_EQ(ThrownCode([&] { paths->SetSecondaryStore(StoreType::Unknown, L"x"); }), 13);
}

// Registry keys are the same key in any case, so a respelled path must not cost the store its
// accessor. File names on Linux differ by case, so there the same change means another file and a
// new accessor.
TEST_F(StorePaths, SetStorePathComparesRegistryPathsWithoutCaseAndFilePathsExactly) {
  testing::ConfigureStoreFolders(ini_, def_);
  const auto paths = Make();
  paths->SetStorePath(StoreType::Config, L"reg", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\QelTest\\Reg");
  // Holding the first accessor matters for the comparison by pointer: while it lives, a new
  // accessor cannot be given the same address and pass for the old one.
  const auto registry = AccessorOf(L"wzcfg", L"reg");
  paths->SetStorePath(StoreType::Config, L"reg", L"hkey_local_machine\\software\\qeltest\\reg");
  EXPECT_EQ(AccessorOf(L"wzcfg", L"reg"), registry);
  paths->SetStorePath(StoreType::Config, L"file", ini_ + L"/File.ini");
  const auto file = AccessorOf(L"wzcfg", L"file");
  paths->SetStorePath(StoreType::Config, L"file", ini_ + L"/file.ini");  // another file on Linux
  EXPECT_NE(AccessorOf(L"wzcfg", L"file"), file);
  EXPECT_EQ(IniPathOf(L"wzcfg", L"file"), ini_ + L"/file.ini");
  EXPECT_EQ(paths->GetPhysicalPath(PropertyPath(L"wzcfg://file/a/b")), ini_ + L"/file.ini");
}

// A new configuration is not pushed to the store paths; a getter notices it and applies it before
// it answers. Until then the front end goes on serving the old accessors, so code that goes
// straight to the front end can still read from the old folder.
TEST_F(StorePaths, AChangedConfigurationTakesEffectAtTheNextGetter) {
  testing::ConfigureStoreFolders(ini_, def_);
  const auto paths = Make();
  const auto settings = AccessorOf(L"wzcfg", L"settings");
  const auto config = AccessorOf(L"wzdef", L"config");
  paths->GetIniStoreFolder();  // nothing changed: the same accessors
  EXPECT_EQ(AccessorOf(L"wzcfg", L"settings"), settings);
  const std::wstring moved = SandboxFolder("moved");
  testing::ConfigureStoreFolders(moved, def_);
  EXPECT_EQ(AccessorOf(L"wzcfg", L"settings"), settings);  // until a getter looks
  EXPECT_EQ(paths->GetIniStoreFolder(), moved + L"/");
  EXPECT_EQ(IniPathOf(L"wzcfg", L"settings"), moved + L"/settings.ini");
  // The factory has to change along with the registered store, or stores without a path of their
  // own would still open in the old folder.
  EXPECT_EQ(IniPathOf(L"wzcfg", L"other"), moved + L"/other.ini");
  EXPECT_NE(AccessorOf(L"wzdef", L"config"), config);  // the chain is always rebuilt
}

// A folder that did not change keeps its stores: a Reload, or a new def folder alone, leaves the
// accessors of the ini folder as they are (its settings store and the stores its factory made),
// and a new ini folder alone those of the def folder. Only the defaults chain is always new.
TEST_F(StorePaths, UnchangedFoldersKeepTheirAccessors) {
  // The steps build on one another, so a step is compared with the folders the one before it left.
  testing::ConfigureStoreFolders(ini_, def_);
  const auto paths = Make();
  // The flag selects the way of applying: Reload does it even when nothing changed, a getter when
  // it finds a change. Both must keep the stores of an unchanged folder.
  struct step {
    const char* what;
    std::wstring ini, def;
    bool reload;  // else a getter applies it
  };
  const std::wstring moved_def = SandboxFolder("program/Moved");
  const std::wstring moved_ini = SandboxFolder("moved");
  // Traced: the first step changes no folder, so the four stores keep their accessors. The second
  // moves the def folder, which replaces servers and more and keeps settings and other. The third
  // moves the ini folder, with the opposite result.
  const step steps[] = {{"reload, nothing changed", ini_, def_, true},
                        {"a new def folder", ini_, moved_def, false},
                        {"a new ini folder, reloaded", moved_ini, moved_def, true}};
  // One store known by name and one made by the factory for each scheme, as the two are kept in
  // different ways.
  const std::pair<const wchar_t*, const wchar_t*> stores[] = {
      {L"wzcfg", L"settings"}, {L"wzcfg", L"other"}, {L"wzdef", L"servers"}, {L"wzdef", L"more"}};
  std::wstring ini = ini_, def = def_;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    std::vector<settings_lite::Storages::AccessorPtr> before;
    // Asking also creates the accessors of the factory stores, so there is something to keep. The
    // vector holds on to them, which stops a replacement from reusing an old address.
    for (const auto& [scheme, store] : stores) before.push_back(AccessorOf(scheme, store));
    const auto config = AccessorOf(L"wzdef", L"config");
    testing::ConfigureStoreFolders(s.ini, s.def);
    if (s.reload)
      paths->Reload();
    else
      EXPECT_EQ(paths->GetDefStoreFolder(), s.def + L"/");
    for (std::size_t i = 0; i < std::size(stores); ++i) {
      const auto [scheme, store] = stores[i];
      SCOPED_TRACE(root::to_narrow(std::wstring(scheme) + L"://" + store));
      const bool ini_store = std::wstring_view(scheme) == L"wzcfg";
      // A store is judged by its own folder: wzcfg by the ini folder, wzdef by the def folder. If
      // that folder is the same as before the step, the very same accessor is expected, otherwise
      // one on the file in the new folder.
      if ((ini_store ? s.ini : s.def) == (ini_store ? ini : def))
        EXPECT_EQ(AccessorOf(scheme, store).get(), before[i].get());
      else
        EXPECT_EQ(IniPathOf(scheme, store),
                  (ini_store ? s.ini : s.def) + L"/" + store + (ini_store ? L".ini" : L".def"));
    }
    EXPECT_NE(AccessorOf(L"wzdef", L"config"), config);
    // Carries the folders over as the starting point of the next step.
    ini = s.ini;
    def = s.def;
  }
}

TEST_F(StorePaths, ConfigStoresFormTheDefaultsChainInOrder) {
  testing::ConfigureStoreFolders(ini_, def_);
  // Written before Make, so the file is there when the constructor first builds the chain over it.
  test::write_file(test::sandbox_path("program/Setup/config.def"), "[Common]\r\nShared=def\r\nOnlyDef=1\r\n");
  const auto paths = Make();
  const settings_lite::PropertyPath shared(L"wzdef://config/Common/Shared");
  EXPECT_EQ(owner_.front_end.Read(shared), Value(std::wstring(L"def")));
  // Begins after Make, so the message found below comes from the rebuild that ModifyConfigStores
  // causes and not from the constructor.
  log::test::log_capture capture;
  paths->ModifyConfigStores([](ConfigStoreList& stores) {
    // Puts the memory store at the head of the chain, in front of config.def. It holds no value
    // for Shared or OnlyDef, so both reads have to pass on to the file.
    stores.insert(stores.begin(), {StoreType::Memory, L"mem"});
  });
  // The message lists the stores in chain order with the physical location in brackets, which for
  // a memory store is its name.
  EXPECT_TRUE(capture.contains("debug", "Aggregating accessor for wzdef://config from: 5://mem (mem), 2://config (" +
                                            root::to_narrow(def_) + "/config.def)"));
  EXPECT_EQ(owner_.front_end.Read(shared), Value(std::wstring(L"def")));  // the memory store is empty
  EXPECT_EQ(owner_.front_end.Read(settings_lite::PropertyPath(L"wzdef://config/Common/OnlyDef")),
            Value(std::wstring(L"1")));
  // The editor itself accepts the entry; the error 13 comes from turning the edited list back into
  // store paths, as IniFile has no scheme.
  EXPECT_EQ(ThrownCode([&] {
              paths->ModifyConfigStores([](ConfigStoreList& stores) { stores.push_back({StoreType::IniFile, L"x"}); });
            }),
            13);
}

TEST_F(StorePaths, RemoveStoreForgetsItsAccessorAndItsCachedReads) {
  testing::ConfigureStoreFolders(ini_, def_);
  owner_.cache = std::make_unique<PropertyCache>();
  const auto paths = Make();
  // The file is named elsewhere.ini and not extra.ini so that the two sources can be told apart:
  // this path comes from the registration, extra.ini from the factory after the removal.
  paths->SetStorePath(StoreType::Config, L"extra", ini_ + L"/elsewhere.ini");
  EXPECT_EQ(IniPathOf(L"wzcfg", L"extra"), ini_ + L"/elsewhere.ini");
  // Two entries with the same section and key in different stores. Removing "extra" must drop the
  // first and leave the second, so the entries are matched by store.
  owner_.cache->Put(PropertyPath(L"wzcfg://extra/s/k"), Value(std::wstring(L"x")), source_tag::store);
  owner_.cache->Put(PropertyPath(L"wzcfg://settings/s/k"), Value(std::wstring(L"y")), source_tag::store);
  paths->RemoveStore(StoreType::Config, L"extra");
  EXPECT_EQ(IniPathOf(L"wzcfg", L"extra"), ini_ + L"/extra.ini");  // made by the folder's factory again
  EXPECT_EQ(paths->GetPhysicalPath(PropertyPath(L"wzcfg://extra/a/b")), ini_ + L"/extra.ini");
  std::optional<Value> value;
  std::uint32_t tag = 0;
  // Get answers 3 for the entry that was dropped and 0 for the one that is still there.
  EXPECT_EQ(owner_.cache->Get(PropertyPath(L"wzcfg://extra/s/k"), value, tag), 3u);
  EXPECT_EQ(owner_.cache->Get(PropertyPath(L"wzcfg://settings/s/k"), value, tag), 0u);
  // Removing a store that has no registration and no cached entries is allowed and must not throw.
  paths->RemoveStore(StoreType::Config, L"extra");  // nothing left to remove
}

TEST_F(StorePaths, TheSecondaryStore) {
  testing::ConfigureStoreFolders(ini_, def_);
  const auto paths = Make();
  // The two getters show the missing store differently: one gives an empty path of type Unknown,
  // the other an empty optional. Callers of the first have to test the type.
  EXPECT_EQ(paths->GetSecondaryStore().GetStoreType(), StoreType::Unknown);
  EXPECT_FALSE(paths->GetSecondaryStoreOpt());
  paths->SetSecondaryStore(StoreType::Defaults, L"config");
  EXPECT_EQ(paths->GetSecondaryStore(), PropertyPath(L"wzdef://config"));
  EXPECT_EQ(paths->GetSecondaryStoreOpt()->GetStoreType(), StoreType::Defaults);
  paths->ResetSecondaryStore();
  EXPECT_FALSE(paths->GetSecondaryStoreOpt());
}

// With a resolver in place the store paths still work out and normalise the folders, but hand them
// on and leave both the registration of accessors and the location of a path to the resolver.
TEST_F(StorePaths, APathResolverReplacesTheLocationRules) {
  struct Resolver : IPathResolver {
    explicit Resolver(std::vector<std::wstring>& calls) : calls(calls) {}
    std::wstring GetPhysicalPath(const PropertyPath& path) override { return L"resolved " + path.getRawText(); }
    void RefreshPredefinedLookup(std::wstring_view ini, std::wstring_view def) override {
      calls.push_back(std::wstring(ini) + L"|" + std::wstring(def));
    }
    // A reference to the test's own vector, because the store paths own the resolver and the test
    // has no other way to see its calls.
    std::vector<std::wstring>& calls;
  };
  std::vector<std::wstring> calls;
  // Has to be set before Make, since the constructor already applies the configuration through the
  // resolver, as the call recorded below shows.
  owner_.resolver_factory = [&calls] { return std::make_unique<Resolver>(calls); };
  testing::ConfigureStoreFolders(ini_, def_);
  const auto paths = Make();
  EXPECT_EQ(calls, std::vector<std::wstring>{ini_ + L"/|" + def_ + L"/"});
  EXPECT_EQ(paths->GetPhysicalPath(PropertyPath(L"wzcfg://settings/a/b")), L"resolved wzcfg://settings/a/b");
  EXPECT_THROW(AccessorOf(L"wzcfg", L"settings"), exceptions::error);  // the resolver registered none
}

TEST(StorePathHelpers, RegistryPathsParse) {
  // An error of 0 marks a path that parses. A root name has to match as a whole, so
  // HKEY_LOCAL_MACHINEX gives 161, while a name without any "\" gives 13 even if the root is a
  // known one. Nothing after the "\" is an empty subkey and no error.
  const struct {
    const wchar_t* text;
    p::HKEY root;
    const wchar_t* subkey;
    std::int32_t error;
  } rows[] = {
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\A", p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\A", 0},
      {L"hkey_current_user\\x", p::HKEY_CURRENT_USER, L"x", 0},
      {L"HKEY_CLASSES_ROOT\\c", p::HKEY_CLASSES_ROOT, L"c", 0},
      {L"HKEY_USERS\\", p::HKEY_USERS, L"", 0},
      {L"HKEY_CURRENT_CONFIG\\Software", p::HKEY_CURRENT_CONFIG, L"Software", 0},
      {L"HKEY_LOCAL_MACHINE", nullptr, nullptr, 13},
      {L"HKEY_LOCAL_MACHINEX\\a", nullptr, nullptr, 161},
      {L"HKEY_DYN_DATA\\a", nullptr, nullptr, 161},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(root::to_narrow(row.text));
    // Looks at the beginning of the text and no further, so it is true even for the rows that
    // ParseRegistryPath refuses.
    EXPECT_TRUE(IsRegistryPath(row.text));
    if (row.error != 0) {
      EXPECT_EQ(ThrownCode([&] { ParseRegistryPath(row.text); }), row.error);
      // The refused rows have null for the subkey, which must not reach the comparison below.
      continue;
    }
    const RegistryPath parsed = ParseRegistryPath(row.text);
    EXPECT_EQ(parsed.root, row.root);
    EXPECT_EQ(parsed.subkey, row.subkey);
  }
  // "HKEY_" further on in a file path does not make it a registry path.
  EXPECT_FALSE(IsRegistryPath(L"/var/lib/HKEY_x"));
}

TEST(StorePathHelpers, IniAccessorsOfAFolder) {
  // The factory keeps folder and extension and takes the store name at each call, so one factory
  // serves any number of stores.
  const auto make = iniAccessorCreator(L"/f/", L"ini");
  const auto path_of = [](const std::shared_ptr<settings_accessor::AccessorBase>& accessor) {
    // The cast to a reference throws std::bad_cast for another kind of accessor, which fails the
    // test.
    return dynamic_cast<settings_accessor::IniAccessor&>(*accessor).path();
  };
  EXPECT_EQ(path_of(make(L"name")), L"/f/name.ini");
  EXPECT_EQ(path_of(make(L"name.def")), L"/f/name.ini");   // the extension is replaced
  EXPECT_EQ(path_of(make(L"/abs/x.def")), L"/abs/x.ini");  // an absolute name replaces the folder
  // The dot in a folder name is no extension: "sub.d" stays as it is and ".ini" is added to "y".
  EXPECT_EQ(path_of(make(L"sub.d/y")), L"/f/sub.d/y.ini");
  // The folder is given without its "/" here, and the separator is put in.
  EXPECT_EQ(path_of(iniAccessorCreator(L"/g", L"def")(L"z")), L"/g/z.def");
  EXPECT_EQ(make(L"name")->access(), settings_accessor::AccessorBase::kRead | settings_accessor::AccessorBase::kWrite);
}

// A registry store name stands for a root and a base key below it. LocalMachine and ControlSet
// share the root HKEY_LOCAL_MACHINE and differ in the base key, so both lookups are needed to find
// a store.
TEST(RegistryStores, NamesRootsAndBaseKeys) {
  const struct {
    const wchar_t* store;
    p::HKEY root;
    std::wstring base;
  } rows[] = {
      {L"LocalMachine", p::HKEY_LOCAL_MACHINE, kalvik::GetCompanyRegistryKey()},
      {L"CurrentUser", p::HKEY_CURRENT_USER, kalvik::GetCompanyRegistryKey()},
      {L"ClassesRoot", p::HKEY_CLASSES_ROOT, kalvik::GetPersistentStorageName()},
      {L"ControlSet", p::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(root::to_narrow(row.store));
    EXPECT_EQ(GetRegistryRoot(row.store), row.root);
    EXPECT_EQ(GetRegistryBaseKey(row.store), row.base);
  }
  EXPECT_EQ(kalvik::GetCompanyRegistryKey().rfind(L"SOFTWARE\\", 0), 0u);
  // Names compare with case, so "localmachine" is refused just like an unknown or an empty name.
  for (const wchar_t* refused : {L"localmachine", L"Machine", L""}) {
    SCOPED_TRACE(root::to_narrow(refused));
    try {
      GetRegistryRoot(refused);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const exceptions::property_error& error) {
      EXPECT_EQ(error.code(), 87);
      EXPECT_STREQ(error.what(), "Invalid registry store string");
    }
    // The base key lookup does not refuse a name but falls back to the company key. It is
    // therefore no test of a store name; GetRegistryRoot is.
    EXPECT_EQ(GetRegistryBaseKey(refused), kalvik::GetCompanyRegistryKey());
  }
}

TEST_F(StorePaths, RegistryStoresAreReadOnDemandAndNotWatched) {
  testing::ConfigureStoreFolders(ini_, def_);
  const auto paths = Make();
  // The store name picks the root and the base key, and the section is a subkey of that. So
  // Section/Key becomes the value Key in HKLM\<company key>\Section.
  owner_.front_end.Write(settings_lite::PropertyPath(L"registry://LocalMachine/Section/Key"), Value(std::int32_t{7}));
  const std::string company = root::to_narrow(kalvik::GetCompanyRegistryKey());
  EXPECT_EQ(RegTool("get 'HKLM\\" + company + "\\Section' Key"), "7\n");
  const auto accessor = AccessorOf(L"registry", L"LocalMachine");
  EXPECT_FALSE(accessor->watching());
  EXPECT_EQ(dynamic_cast<settings_accessor::RegistryAccessor&>(*accessor).watchedKeys(), 0u);
  // An unknown store name fails when its accessor is asked for, before any read or write.
  EXPECT_THROW(AccessorOf(L"registry", L"Nowhere"), exceptions::property_error);
}

}  // namespace
}  // namespace qel::settings
