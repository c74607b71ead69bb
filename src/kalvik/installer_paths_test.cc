/*
 * Checks how the folders and registry keys of a product are worked out from the registry, its
 * vantrel.ini, the environment and the place of the running executable. The detail functions take
 * the product as an argument and are expected to answer afresh after a change of input, so a test
 * can vary the input step by step. The getters without arguments speak for the running program and
 * may keep their answer for the run, which is why they have tests of their own. The last test
 * reads single values straight from ini files.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kalvik/paths.h"
#include "kalvik/testing/installer_fixture.h"
#include "kalvik/vantrel.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "root/exceptions.h"
#include "root/ini.h"
#include "root/known_folders.h"
#include "root/paths.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;
using product::ProductInfo;

using testing::in_sandbox;
using testing::kProductKey;
using testing::put_text;

const wchar_t* const kVantrelKey = L"SYSTEM\\Software\\Lumiscan\\Vantrel";

// The Program Files folders as the system's environment names them.
void set_program_folders() {
  ::setenv("ProgramFiles", test::sandbox_path("opt").c_str(), 1);
  ::setenv("CommonProgramFiles", test::sandbox_path("opt/common").c_str(), 1);
}

ProductInfo own_product(bool new_style = false) {
  ProductInfo info = product::make_product_info(L"lumiscan-qx", L"");
  info.vantrel_enabled = new_style;
  return info;
}

// The vantrel.ini of "lumiscan-qx" in the in-house data folder's default place.
void write_vantrel_ini(const std::string& text) {
  // Each call is meant to replace the file as a whole, so a key from an earlier call is gone; the
  // later steps of the folder tests rely on that.
  test::write_file(test::sandbox_path("var/lib/Lumiscan/Vantrel/lumiscan-qx/vantrel.ini"), text);
}

// The caller names E, and Fn is deduced. An exception derived from E is accepted, while an
// unrelated one leaves the helper and fails the test.
template <typename E, typename Fn>
void expect_throw(Fn&& fn, std::int32_t code, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "nothing thrown";
  } catch (const E& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

std::wstring executable_data_folder() {
  return JoinPath(files::get_parent_directory(files::get_module_path()), L"Data");
}

TEST(InstallerPaths, LogAndSubscriptionFolders) {
  const std::tuple<std::wstring, std::wstring, std::wstring> cases[] = {
      {L"C:\\d", L"C:\\d/log", L"C:\\d/Subscriptions"},
      {L"C:\\d\\", L"C:\\d\\log", L"C:\\d\\Subscriptions"},
      {L"/var/d/", L"/var/d/log", L"/var/d/Subscriptions"},
      {L"", L"log", L"Subscriptions"},
  };
  for (const auto& [folder, log, subscriptions] : cases) {
    SCOPED_TRACE(root::to_narrow(folder));
    EXPECT_EQ(GetLogDirectory(folder), log);
    EXPECT_EQ(GetSubscriptionsDirectory(folder), subscriptions);
  }
}

TEST(InstallerPaths, ProductRegistryKeys) {
  const ProductInfo own = own_product();
  EXPECT_EQ(detail::compute_product_registry_key(own, L"lumiscan-qx", L""), kProductKey);
  EXPECT_EQ(detail::compute_product_registry_key(own, L"lumiscan-vantrel", L""), kVantrelKey);
  // The id is compared with its case: Lumiscan-qx differs from the known id in one letter and is
  // refused, as is the bare prefix lumiscan.
  for (const wchar_t* id : {L"Lumiscan-qx", L"lumiscan-other", L"lumiscan"}) {
    SCOPED_TRACE(root::to_narrow(id));
    expect_throw<exceptions::fatal>([&] { detail::compute_product_registry_key(own, id, L""); }, 192,
                                    "Unable to determine registry subkey for product '" + root::to_narrow(id) + "'!");
  }
  // New style: the ini's keys (of the module when there is one), relative to the company key.
  write_vantrel_ini("[lumiscan-qx]\nproduct-reg-key = Products\\Qx\n[mod-a]\nreg-key=Modules\\A\n");
  const ProductInfo new_style = own_product(true);
  EXPECT_EQ(detail::compute_product_registry_key(new_style, L"lumiscan-qx", L""), L"Software\\Lumiscan\\Products\\Qx");
  EXPECT_EQ(detail::compute_product_registry_key(new_style, L"lumiscan-qx", L"mod-a"),
            L"Software\\Lumiscan\\Modules\\A");
  // A module without a section gets the fixed product key and not the Products\Qx of its product.
  EXPECT_EQ(detail::compute_product_registry_key(new_style, L"lumiscan-qx", L"mod-b"), kProductKey);
  EXPECT_EQ(detail::compute_product_registry_key(own, L"lumiscan-qx", L"mod-a"), kProductKey) << "old style";
}

TEST(InstallerPaths, DataFolderFromTheRegistry) {
  const ProductInfo own = own_product();
  put_text(kProductKey, L"DataFolder", L"/srv/qx data");
  EXPECT_EQ(detail::compute_data_directory(own, L"lumiscan-qx", L""), L"/srv/qx data");
  put_text(kProductKey, L"DataFolder", L"");
  EXPECT_EQ(detail::compute_data_directory(own, L"lumiscan-qx", L""), L"") << "an empty value is a result";
}

TEST(InstallerPaths, DataFolderReadInTheDefault64And32BitViews) {
  // The layer keeps one tree for both views; failing the first reads shows the order.
  const ProductInfo own = own_product();
  put_text(kProductKey, L"DataFolder", L"/srv/third");
  p::testing::failure_scope scope;
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    // The count given to inject_failure is how many matching reads fail, starting with the first.
    // With 1 the second view answers, with 2 the third, and with 3 no view is left, so the
    // executable's Data folder is the result.
    p::testing::inject_failure("RegQueryValueExW", p::ERROR_ACCESS_DENIED, failing, "DataFolder");
    EXPECT_EQ(detail::compute_data_directory(own, L"lumiscan-qx", L""), L"/srv/third");
  }
  p::testing::inject_failure("RegQueryValueExW", p::ERROR_ACCESS_DENIED, 3, "DataFolder");
  EXPECT_EQ(detail::compute_data_directory(own, L"lumiscan-qx", L""), executable_data_folder());
}

TEST(InstallerPaths, DataFolderFallbackForProduct15) {
  const ProductInfo own = own_product();
  EXPECT_EQ(detail::compute_data_directory(own, L"lumiscan-qx", L""), executable_data_folder()) << "absent";
  // The length is passed because the four bytes contain zeros, at which a plain literal would end;
  // they are the little-endian DWORD 1.
  testing::put(p::HKEY_LOCAL_MACHINE, kProductKey, L"DataFolder", p::REG_DWORD, std::string("\x01\0\0\0", 4));
  EXPECT_EQ(detail::compute_data_directory(own, L"lumiscan-qx", L""), executable_data_folder()) << "a DWORD";
  // An id without a known key throws even here: the fallback covers a missing or unusable value,
  // not an unknown product.
  expect_throw<exceptions::fatal>([&] { detail::compute_data_directory(own, L"Lumiscan-qx", L""); }, 192,
                                  "Unable to determine registry subkey for product 'Lumiscan-qx'!");
}

TEST(InstallerPaths, DataFolderOfTheInHouseComponentAndNewStyleProducts) {
  const ProductInfo own = own_product();
  EXPECT_EQ(detail::compute_data_directory(own, L"lumiscan-vantrel", L""), in_sandbox("var/lib/Lumiscan/Vantrel"));
  const ProductInfo new_style = own_product(true);
  // For the data folder program-data-dir wins over product-dir, and a module's data-dir wins over
  // both. The section of mod-b is missing, so it takes the product's Qx Data, unlike its registry
  // key, which falls back to the fixed one.
  write_vantrel_ini("[lumiscan-qx]\nproduct-dir=Qx\nprogram-data-dir=Qx Data\n[mod-a]\ndata-dir=Mod A\n");
  EXPECT_EQ(detail::compute_data_directory(new_style, L"lumiscan-qx", L""), in_sandbox("var/lib/Lumiscan/Qx Data"));
  EXPECT_EQ(detail::compute_data_directory(new_style, L"lumiscan-qx", L"mod-a"), in_sandbox("var/lib/Lumiscan/Mod A"));
  EXPECT_EQ(detail::compute_data_directory(new_style, L"lumiscan-qx", L"mod-b"),
            in_sandbox("var/lib/Lumiscan/Qx Data"));
  // Dropping program-data-dir leaves product-dir as the next source; dropping that too sends the
  // lookup to the registry, which holds no DataFolder in this test.
  write_vantrel_ini("[lumiscan-qx]\nproduct-dir=Qx\n");
  EXPECT_EQ(detail::compute_data_directory(new_style, L"lumiscan-qx", L""), in_sandbox("var/lib/Lumiscan/Qx"));
  write_vantrel_ini("[lumiscan-qx]\n");
  EXPECT_EQ(detail::compute_data_directory(new_style, L"lumiscan-qx", L""), executable_data_folder())
      << "nothing predefined: the registry and its fallback";
}

TEST(InstallerPaths, InHouseOverrideValues) {
  set_program_folders();
  const ProductInfo own = own_product();
  EXPECT_EQ(product::detail::vantrel_registry_key(own, 0), kVantrelKey);
  EXPECT_EQ(product::detail::vantrel_registry_key(own, 7), L"SYSTEM\\Software\\PlaceholderBrandCompany\\Vantrel");
  EXPECT_EQ(product::detail::vantrel_data_dir(own, 0), in_sandbox("var/lib/Lumiscan/Vantrel"));
  EXPECT_EQ(product::detail::vantrel_program_dir(own, 4), in_sandbox("opt/common/Lumiscan/Vantrel"));
  EXPECT_EQ(product::detail::vantrel_common_files_dir(own, L"lumiscan-qx"),
            in_sandbox("opt/common/Lumiscan/Vantrel/lumiscan-qx"));
  // An override takes the place of the whole default folder, and the common files folder follows
  // the program override: /programs/vantrel plus the product id.
  put_text(kVantrelKey, L"OverrideDataFolder", L"/data/vantrel");
  put_text(kVantrelKey, L"OverrideProgramFolder", L"/programs/vantrel");
  EXPECT_EQ(product::detail::vantrel_data_dir(own, 0), L"/data/vantrel");
  EXPECT_EQ(product::detail::vantrel_program_dir(own, 0), L"/programs/vantrel");
  EXPECT_EQ(product::detail::vantrel_common_files_dir(own, L"lumiscan-qx"), L"/programs/vantrel/lumiscan-qx");
  EXPECT_EQ(detail::compute_data_directory(own, L"lumiscan-vantrel", L""), L"/data/vantrel");
  // An empty override still counts and gives an empty folder; a value of another type is passed
  // over as if it were absent.
  put_text(kVantrelKey, L"OverrideDataFolder", L"");
  EXPECT_EQ(product::detail::vantrel_data_dir(own, 0), L"") << "present and empty";
  testing::put(p::HKEY_LOCAL_MACHINE, kVantrelKey, L"OverrideDataFolder", p::REG_DWORD, std::string(4, '\0'));
  EXPECT_EQ(product::detail::vantrel_data_dir(own, 0), in_sandbox("var/lib/Lumiscan/Vantrel")) << "another type";
  expect_throw<exceptions::error>([&] { product::detail::vantrel_common_files_dir(own, L""); }, -1,
                                  "Empty product id for get_product_vantrel_common_files_dir.");
}

TEST(InstallerPaths, ProgramFolder) {
  set_program_folders();
  const ProductInfo own = own_product();
  // Unlike the data folder, the program folder has no fallback beside the executable, so a missing
  // registry value is an error.
  expect_throw<exceptions::error>([&] { detail::compute_program_directory(own, L"lumiscan-qx"); }, 192,
                                  "Unable to determine program folder of product 'lumiscan-qx'!");
  put_text(kProductKey, L"ProgramFolder", L"/opt/lumiscan/qx");
  EXPECT_EQ(detail::compute_program_directory(own, L"lumiscan-qx"), L"/opt/lumiscan/qx");

  const ProductInfo new_style = own_product(true);
  // The new-style folder is made of ProgramFiles, the company and product-dir;
  // company-install-path replaces the first two, so /apps/lumiscan gets only Qx added.
  write_vantrel_ini("[lumiscan-qx]\nproduct-dir=Qx\n");
  EXPECT_EQ(detail::compute_program_directory(new_style, L"lumiscan-qx"), in_sandbox("opt/Lumiscan/Qx"));
  write_vantrel_ini("[lumiscan-qx]\nproduct-dir=Qx\ncompany-install-path=/apps/lumiscan\n");
  EXPECT_EQ(detail::compute_program_directory(new_style, L"lumiscan-qx"), L"/apps/lumiscan/Qx");
  // An empty product-dir throws although the registry still holds /opt/lumiscan/qx from above: a
  // new-style product does not turn to ProgramFolder, whereas its data folder does turn to the
  // registry.
  write_vantrel_ini("[lumiscan-qx]\nproduct-dir=\n");
  expect_throw<exceptions::error>([&] { detail::compute_program_directory(new_style, L"lumiscan-qx"); }, 192,
                                  "Unable to determine program folder of product 'lumiscan-qx'!");
}

TEST(InstallerPaths, PropertiesLocationDecision) {
  const std::wstring properties = std::wstring(kProductKey) + L"\\properties";
  // An absent UseRegistry answers like 0, so the registry has to be chosen explicitly.
  EXPECT_FALSE(detail::use_registry_for_properties(properties));
  testing::put(p::HKEY_LOCAL_MACHINE, properties.c_str(), L"UseRegistry", p::REG_DWORD, std::string("\x01\0\0\0", 4));
  EXPECT_TRUE(detail::use_registry_for_properties(properties));
  testing::put(p::HKEY_LOCAL_MACHINE, properties.c_str(), L"UseRegistry", p::REG_DWORD, std::string(4, '\0'));
  EXPECT_FALSE(detail::use_registry_for_properties(properties));
}

TEST(InstallerPaths, PersistentDataFolder) {
  EXPECT_EQ(detail::persistent_data_directory(own_product()), in_sandbox("var/lib/Lumiscan/Persistent Data"));
  const ProductInfo placeholder = product::make_product_info(L"PlaceholderBrand-qx", L"");
  // The brand fields are set by hand to get a branded path: the brand's company replaces Lumiscan,
  // and a folder with its short name is added at the end.
  ProductInfo brand7 = placeholder;
  brand7.brand = 7;
  brand7.brand_company = L"PlaceholderBrandCompany";
  EXPECT_EQ(detail::persistent_data_directory(brand7),
            in_sandbox("var/lib/PlaceholderBrandCompany/Persistent Data/PlaceholderBrandShortName"));
}

TEST(InstallerPaths, ValuesOfTheRunningProgram) {
  // Written before the getters run, because an answer may be kept for the run; it makes
  // GetPropertiesLocation name a key under HKEY_LOCAL_MACHINE.
  testing::put(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lumiscan\\Brenvale\\properties", L"UseRegistry", p::REG_DWORD,
               std::string("\x01\0\0\0", 4));
  EXPECT_EQ(GetCompanyRegistryKey(), L"SOFTWARE\\Lumiscan");
  EXPECT_EQ(GetProductRegistryKey(), kProductKey);
  EXPECT_EQ(&GetProductRegistryKey(), &GetProductRegistryKey());
  EXPECT_EQ(GetPersistentStorageName(), L"LumiscanPersistentStorage");
  EXPECT_EQ(GetPropertiesRegistryKey(), L"SOFTWARE\\Lumiscan\\Brenvale\\properties");
  EXPECT_EQ(GetDataDirectory(), executable_data_folder());
  EXPECT_EQ(GetLogDirectory(GetDataDirectory()), JoinPath(executable_data_folder(), L"log"));
  EXPECT_EQ(GetCompanyDataDirectory(), in_sandbox("var/lib/Lumiscan"));
  EXPECT_EQ(GetPersistentDataDirectory(), in_sandbox("var/lib/Lumiscan/Persistent Data"));
  EXPECT_EQ(GetPropertiesLocation(), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Lumiscan\\Brenvale\\properties");
  expect_throw<exceptions::error>([] { GetProgramDirectory(); }, 192,
                                  "Unable to determine program folder of product 'lumiscan-qx'!");
}

// The running program has no program folder (its product key holds none): the answer is kept
// for the run like a found folder, so a later call throws the same error without asking the
// registry again.
TEST(InstallerPaths, AProgramFolderThatIsNotFoundIsKeptForTheRun) {
  // This call settles the answer, so the test passes alone as well as after the one above. The
  // counter starts after it and sees only the second call.
  expect_throw<exceptions::error>([] { GetProgramDirectory(); }, 192,
                                  "Unable to determine program folder of product 'lumiscan-qx'!");
  p::testing::call_counter lookups("RegOpenKeyExW", "Brenvale");
  expect_throw<exceptions::error>([] { GetProgramDirectory(); }, 192,
                                  "Unable to determine program folder of product 'lumiscan-qx'!");
  EXPECT_EQ(lookups.count(), 0);
}

TEST(VantrelIni, ReadsOneValue) {
  // The file starts with the byte order mark of UTF-16LE. Section and key match without regard to
  // case, and the blanks around the value are dropped.
  const std::string utf16 = std::string("\xFF\xFE", 2) + root::to_utf16le(L"[Lumiscan-QX]\r\nProduct-Dir = Qx \r\n");
  const std::string path = test::write_file(test::sandbox_path("u16.ini"), utf16);
  EXPECT_EQ(ini::read_string(root::to_wide(path), L"lumiscan-qx", L"product-dir", L"d"), L"Qx");
  // The entry k=outside stands before any section and "; [s]" is a comment line, so neither
  // answers; the k of [t] belongs to another section, which leaves v.
  const std::string utf8 =
      test::write_file(test::sandbox_path("u8.ini"), "\xEF\xBB\xBFk=outside\n; [s]\n[s]\nk=v\n[t]\nk=w\n");
  EXPECT_EQ(ini::read_string(root::to_wide(utf8), L"S", L"K", L"d"), L"v");
  EXPECT_EQ(ini::read_string(root::to_wide(utf8), L"s", L"missing", L"d"), L"d");
  EXPECT_EQ(ini::read_string(in_sandbox("none.ini"), L"s", L"k", L"d"), L"d");
}

}  // namespace
}  // namespace qel::kalvik
