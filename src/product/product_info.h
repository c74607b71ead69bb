// The running product's identity: one process-wide record built on first use from the
// "ProductId" and "ModuleId" texts of the version resource.
#pragma once

#include <cstdint>
#include <string>

#include "platform/windef.h"

namespace qel::product {

struct ProductInfo {
  std::uint32_t brand = 0;  // 0 when the product id names no known brand
  std::wstring product_id;
  std::wstring module_id;
  bool vantrel_enabled = false;  // new-style product laid out under the in-house component
  std::wstring brand_prefix;
  std::wstring brand_name;
  std::wstring brand_capitalized_long_prefix;
  std::wstring brand_company;
  std::wstring brand_short_company_name;
  std::wstring brand_long_company_name;
  std::uint32_t legacy_brand = 0;
  platform::GUID brand_guid_1{};
  platform::GUID brand_guid_2{};
};

// Built on the first call (thread-safe); a build that throws keeps nothing. Throws
// qel::exceptions::error with the version reader's text when a value cannot be read.
const ProductInfo& get_product_info();

// The legacy product number from the suffix of the running product id, at each call; throws
// qel::exceptions::fatal (192) for an unknown suffix.
std::int32_t get_legacy_product_enumeration();

// The short product name of the running brand, built on the first call.
const std::wstring& get_product_short_name();

// The version images a record is built from: the host executable's and this module's (both
// mapped PE images, null when a module has none), and whether the host exports the unload
// connector "on_bexal_dll_unload".
struct ModuleImages {
  const void* host = nullptr;
  bool host_exports_unload = false;
  const void* self = nullptr;
};
ModuleImages running_module_images();

// The record of the modules (the whole build of get_product_info, without keeping it).
ProductInfo build_product_info(const ModuleImages& modules);
// The record of two texts: brand columns from the product id's brand, and the new-style flag.
ProductInfo make_product_info(std::wstring product_id, std::wstring module_id);

}  // namespace qel::product
