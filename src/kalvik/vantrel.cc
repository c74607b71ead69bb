/*
 * Works out where a product's Vantrel data, programs, settings and registry keys are. A product id
 * is mapped to a brand and the brand to a company name, which goes into the paths. The data
 * folder, taken from a registry override or a default, leads to the product's vantrel.ini, and
 * values in that file give the install, data and registry locations. The functions in detail take
 * the running product as a parameter; the public ones at the end pass get_product_info() to them.
 */
#include "kalvik/vantrel.h"

#include "kalvik/paths.h"
#include "platform/shlobj.h"
#include "platform/winreg.h"
#include "product/brands.h"
#include "root/exceptions.h"
#include "root/ini.h"
#include "root/known_folders.h"
#include "root/registry.h"

namespace qel::product {
namespace detail {
namespace {

namespace p = qel::platform;

std::wstring join(const std::wstring& folder, const std::wstring& name) {
  return kalvik::JoinPath(folder, name.c_str());
}

// Brand 0 stands for "none given" throughout these lookups and selects the running product's
// brand.
std::uint32_t brand_or_running(const ProductInfo& running, std::uint32_t brand) {
  return brand != 0 ? brand : running.brand;
}

// The brand a product id names for these lookups: by prefix, else the running product's.
std::uint32_t brand_of_id(const ProductInfo& running, const std::wstring& product_id) {
  // An empty id skips the prefix lookup. Both an empty id and a lookup that returns 0 end at the
  // running product's brand.
  const std::uint32_t brand = product_id.empty() ? 0 : get_brand_by_prefix(product_id);
  return brand_or_running(running, brand);
}

// Brand 0 can still arrive here when the running product has no brand number; its own company name
// is used then.
std::wstring company_of(const ProductInfo& running, std::uint32_t brand) {
  return brand != 0 ? get_brand_company(brand) : running.brand_company;
}

std::wstring read_ini(const ProductInfo& running, const std::wstring& product_id, const std::wstring& section,
                      const wchar_t* key, const std::wstring& default_value = {}) {
  // The path is worked out anew on each call, including the registry lookup for the data folder,
  // so nothing is cached between reads.
  return ini::read_string(vantrel_ini_path(running, product_id), section, key, default_value);
}

// Does not catch anything: the two callers rely on the exception of a failed read to choose their
// default folder.
std::wstring override_folder(const ProductInfo& running, std::uint32_t brand, const wchar_t* name) {
  const registry::key_location key(p::HKEY_LOCAL_MACHINE, vantrel_registry_key(running, brand));
  return registry::get_string(key, name);
}

}  // namespace

std::wstring vantrel_registry_key(const ProductInfo& running, std::uint32_t brand) {
  // For a company "Acme" this gives SYSTEM\Software\Acme\Vantrel. The override folders are read
  // from this key under HKEY_LOCAL_MACHINE.
  return L"SYSTEM\\Software\\" + company_of(running, brand_or_running(running, brand)) + L"\\Vantrel";
}

std::wstring vantrel_data_dir(const ProductInfo& running, std::uint32_t brand) {
  try {
    // An override is returned as it stands, with neither company nor "Vantrel" appended, and also
    // when the value read is empty.
    return override_folder(running, brand, L"OverrideDataFolder");
  } catch (const registry::exceptions::registry_error&) {
    const std::wstring company = company_of(running, brand_or_running(running, brand));
    return join(join(files::get_known_folder(p::CSIDL_COMMON_APPDATA), company), L"Vantrel");
  }
}

std::wstring vantrel_program_dir(const ProductInfo& running, std::uint32_t brand) {
  try {
    return override_folder(running, brand, L"OverrideProgramFolder");
  } catch (const std::exception&) {
    const std::wstring company = company_of(running, brand_or_running(running, brand));
    return join(join(files::get_common_program_files_folder(), company), L"Vantrel");
  }
}

std::wstring vantrel_common_files_dir(const ProductInfo& running, const std::wstring& product_id) {
  // Tested first because brand_of_id would accept an empty id and quietly use the running
  // product's brand.
  if (product_id.empty()) throw exceptions::error("Empty product id for get_product_vantrel_common_files_dir.");
  return join(vantrel_program_dir(running, brand_of_id(running, product_id)), product_id);
}

std::wstring vantrel_ini_path(const ProductInfo& running, const std::wstring& product_id) {
  // The file lies in a folder named after the product id: <data dir>\<product id>\vantrel.ini.
  return join(join(vantrel_data_dir(running, brand_of_id(running, product_id)), product_id), L"vantrel.ini");
}

std::wstring company_install_path(const ProductInfo& running, const std::wstring& product_id) {
  const std::wstring company = company_of(running, brand_of_id(running, product_id));
  // The product id serves as the section name too. The default, the company's folder under the
  // program files, is worked out before the read, even if the file has a value.
  return read_ini(running, product_id, product_id, L"company-install-path",
                  join(files::get_program_files_folder(), company));
}

std::wstring product_install_dir(const ProductInfo& running, const std::wstring& product_id) {
  const std::wstring product_dir = read_ini(running, product_id, product_id, L"product-dir");
  // Without a product-dir entry the result is empty, so that the company folder is not mistaken
  // for the product's own.
  return product_dir.empty() ? std::wstring() : join(company_install_path(running, product_id), product_dir);
}

std::wstring predefined_data_dir(const ProductInfo& running, const std::wstring& product_id,
                                 const std::wstring& module_id) {
  std::wstring folder;
  // The first non-empty entry wins: the module's data-dir, then the product's program-data-dir,
  // then its product-dir. Without a module id the search starts at the second.
  if (!module_id.empty()) folder = read_ini(running, product_id, module_id, L"data-dir");
  if (folder.empty()) folder = read_ini(running, product_id, product_id, L"program-data-dir");
  if (folder.empty()) folder = read_ini(running, product_id, product_id, L"product-dir");
  if (folder.empty()) return {};
  // The company here is the running product's, whatever brand the product id maps to.
  return join(join(files::get_known_folder(p::CSIDL_COMMON_APPDATA), running.brand_company), folder);
}

std::wstring predefined_registry_key(const ProductInfo& running, const std::wstring& product_id,
                                     const std::wstring& module_id) {
  // A module id restricts the lookup to the module's own section; there is no fallback to
  // product-reg-key if reg-key is missing.
  const std::wstring value = module_id.empty() ? read_ini(running, product_id, product_id, L"product-reg-key")
                                               : read_ini(running, product_id, module_id, L"reg-key");
  // Stops before the key is built, since an empty value would otherwise yield the company's key
  // with a trailing backslash.
  if (value.empty()) return {};
  return L"Software\\" + company_of(running, brand_of_id(running, product_id)) + L"\\" + value;
}

}  // namespace detail

std::wstring get_vantrel_registry_key(std::uint32_t brand) {
  return detail::vantrel_registry_key(get_product_info(), brand);
}
std::wstring get_product_vantrel_data_dir(std::uint32_t brand) {
  return detail::vantrel_data_dir(get_product_info(), brand);
}
std::wstring get_product_vantrel_program_dir(std::uint32_t brand) {
  return detail::vantrel_program_dir(get_product_info(), brand);
}
std::wstring get_product_vantrel_common_files_dir(const std::wstring& product_id) {
  return detail::vantrel_common_files_dir(get_product_info(), product_id);
}
std::wstring get_vantrel_ini_path(const std::wstring& product_id) {
  return detail::vantrel_ini_path(get_product_info(), product_id);
}
std::wstring get_company_install_path(const std::wstring& product_id) {
  return detail::company_install_path(get_product_info(), product_id);
}
std::wstring get_predefined_product_dir(const std::wstring& product_id) {
  // Returns the bare entry from the file, not joined to a folder; get_product_install_dir gives
  // the joined path.
  return detail::read_ini(get_product_info(), product_id, product_id, L"product-dir");
}
std::wstring get_predefined_program_data_dir(const std::wstring& product_id) {
  // Also the bare entry, without the fallbacks that get_predefined_data_dir applies.
  return detail::read_ini(get_product_info(), product_id, product_id, L"program-data-dir");
}
std::wstring get_product_install_dir(const std::wstring& product_id) {
  return detail::product_install_dir(get_product_info(), product_id);
}
std::wstring get_predefined_data_dir(const std::wstring& product_id, const std::wstring& module_id) {
  return detail::predefined_data_dir(get_product_info(), product_id, module_id);
}
std::wstring get_predefined_registry_key(const std::wstring& product_id, const std::wstring& module_id) {
  return detail::predefined_registry_key(get_product_info(), product_id, module_id);
}

}  // namespace qel::product
