/*
 * Builds the identity record of the running product in steps: the module images give the two id
 * texts, the word in the product id selects a brand row, and the row's short company name leads to
 * the registry key with the new-style flag. A failed version read ends the build with an
 * exception, while an unknown brand only leaves the brand texts empty and an unreadable flag
 * counts as false.
 */
#include "product/product_info.h"

#include "platform/winreg.h"
#include "product/brands.h"
#include "product/version_resource.h"
#include "root/exceptions.h"
#include "root/registry.h"

namespace qel::product {
namespace {

// Throws the reader's own text when the value could not be read.
std::wstring checked(const VersionString& value) {
  if (!value.ok) throw exceptions::error(to_wide(value).c_str());
  return to_wide(value);
}

std::wstring read_module_id(const ModuleImages& modules) {
  if (modules.host_exports_unload) {
    const VersionString host = get_version_string(modules.host, L"ModuleId", true);
    // A failed host read goes into checked and throws; only a ModuleId that was read successfully
    // and is empty falls through to this module's own.
    if (!host.ok || *host.text != 0) return checked(host);
  }
  return checked(get_version_string(modules.self, L"ModuleId", true));
}

// Brands 5 and 6 are always new-style; the others say so in their persistent-storage key.
bool read_vantrel_enabled(std::uint32_t brand, const std::wstring& short_company_name) {
  if (brand == 5 || brand == 6) return true;
  // Brand 4 gives "LumiscanPersistentStorage"; an unknown brand has an empty company name and so
  // reads the key "PersistentStorage".
  const registry::key_location key(platform::HKEY_CLASSES_ROOT, short_company_name + L"PersistentStorage");
  std::uint32_t value = 0;
  return registry::try_get_dword(key, L"VantrelEnabled", value) && value != 0;
}

}  // namespace

ProductInfo make_product_info(std::wstring product_id, std::wstring module_id) {
  ProductInfo info;
  // The brand has to be taken before the next line moves product_id away.
  info.brand = get_brand_by_name(product_id);
  info.product_id = std::move(product_id);
  info.module_id = std::move(module_id);
  const BrandIdentity& row = brand_identity(info.brand);
  info.brand_prefix = row.prefix;
  info.brand_name = row.name;
  info.brand_capitalized_long_prefix = row.capitalized_long_prefix;
  info.brand_company = row.company;
  info.brand_short_company_name = row.short_company_name;
  info.brand_long_company_name = row.long_company_name;
  info.legacy_brand = row.legacy_brand;
  info.brand_guid_1 = row.guid_1;
  info.brand_guid_2 = row.guid_2;
  info.vantrel_enabled = read_vantrel_enabled(info.brand, info.brand_short_company_name);
  return info;
}

ProductInfo build_product_info(const ModuleImages& modules) {
  // The module id is read first, so its error is the one reported when both texts are unreadable.
  std::wstring module_id = read_module_id(modules);
  std::wstring product_id = checked(get_version_string(modules.self, L"ProductId", false));
  return make_product_info(std::move(product_id), std::move(module_id));
}

const ProductInfo& get_product_info() {
  // The registry flag is read during this build, so a later change to it does not show in the kept
  // record.
  static const ProductInfo info = build_product_info(running_module_images());
  return info;
}

std::int32_t get_legacy_product_enumeration() { return legacy_product_of(get_product_info().product_id); }

const std::wstring& get_product_short_name() {
  static const std::wstring name = brand_identity(get_product_info().brand).short_product_name;
  return name;
}

}  // namespace qel::product
