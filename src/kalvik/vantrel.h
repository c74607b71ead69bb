// The maker's in-house component ("Vantrel") that new-style products are laid out under: its
// registry key and folders per brand, and the folders and keys its vantrel.ini predefines for a
// product or module.
#pragma once

#include <cstdint>
#include <string>

#include "product/product_info.h"

namespace qel::product {

// "SYSTEM\Software\<company>\Vantrel" (HKEY_LOCAL_MACHINE) of a brand (0: the running one).
std::wstring get_vantrel_registry_key(std::uint32_t brand);
// "OverrideDataFolder" of that key, else common application data + company + "Vantrel".
std::wstring get_product_vantrel_data_dir(std::uint32_t brand);
// "OverrideProgramFolder" of that key, else common program files + company + "Vantrel".
std::wstring get_product_vantrel_program_dir(std::uint32_t brand);
// The program folder of the id's brand joined with the id; an empty id throws
// qel::exceptions::error "Empty product id for get_product_vantrel_common_files_dir.".
std::wstring get_product_vantrel_common_files_dir(const std::wstring& product_id);

// <in-house data folder of the id's brand>/<product id>/vantrel.ini.
std::wstring get_vantrel_ini_path(const std::wstring& product_id);

// Keys of <in-house data folder>/<product id>/vantrel.ini.
std::wstring get_company_install_path(const std::wstring& product_id);
std::wstring get_predefined_product_dir(const std::wstring& product_id);
std::wstring get_predefined_program_data_dir(const std::wstring& product_id);
// Company install path joined with "product-dir", or empty.
std::wstring get_product_install_dir(const std::wstring& product_id);
// The ini-defined data folder of a module or product under the company data folder, or empty.
std::wstring get_predefined_data_dir(const std::wstring& product_id, const std::wstring& module_id);
// The ini-defined registry key "Software\<company>\<value>", or empty.
std::wstring get_predefined_registry_key(const std::wstring& product_id, const std::wstring& module_id);

namespace detail {
// The same for a given running product.
std::wstring vantrel_registry_key(const ProductInfo& running, std::uint32_t brand);
std::wstring vantrel_data_dir(const ProductInfo& running, std::uint32_t brand);
std::wstring vantrel_program_dir(const ProductInfo& running, std::uint32_t brand);
std::wstring vantrel_common_files_dir(const ProductInfo& running, const std::wstring& product_id);
std::wstring company_install_path(const ProductInfo& running, const std::wstring& product_id);
std::wstring product_install_dir(const ProductInfo& running, const std::wstring& product_id);
std::wstring predefined_data_dir(const ProductInfo& running, const std::wstring& product_id,
                                 const std::wstring& module_id);
std::wstring predefined_registry_key(const ProductInfo& running, const std::wstring& product_id,
                                     const std::wstring& module_id);
// The path of the product id's vantrel.ini.
std::wstring vantrel_ini_path(const ProductInfo& running, const std::wstring& product_id);
}  // namespace detail

}  // namespace qel::product
