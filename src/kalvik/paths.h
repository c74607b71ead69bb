// Installation and product paths: the product's registry keys, its data, program and log
// folders, as the maker's installer left them (or, for new-style products, as the in-house
// component's vantrel.ini names them). Registry keys are given without their root
// (HKEY_LOCAL_MACHINE unless said otherwise) and keep '\'; folders are native paths.
#pragma once

#include <string>

#include "product/product_info.h"

namespace qel::kalvik {

// Folder and name joined with one separator at the seam ('/' inserted when neither side has
// one; one of two is dropped). An empty folder gives the name, an empty name the folder.
std::wstring JoinPath(const std::wstring& folder, const wchar_t* name);
// The folder joined with "log" and with "Subscriptions".
std::wstring GetLogDirectory(const std::wstring& folder);
std::wstring GetSubscriptionsDirectory(const std::wstring& folder);

// Values of the running product, each built on first use and kept (a build that throws keeps
// nothing).
// "SOFTWARE\" + company folder name.
const std::wstring& GetCompanyRegistryKey();
// ComputeProductRegistryKey of the running product.
const std::wstring& GetProductRegistryKey();
// "<capitalised long prefix>PersistentStorage": the settings store's key under
// HKEY_CLASSES_ROOT.
const std::wstring& GetPersistentStorageName();
// ComputeDataDirectory of the running product.
const std::wstring& GetDataDirectory();
// Company data folder + "Persistent Data" (+ short product name when there is one).
const std::wstring& GetPersistentDataDirectory();
// ComputeProgramDirectory of the running product.
const std::wstring& GetProgramDirectory();
// Product registry key + "\properties".
const std::wstring& GetPropertiesRegistryKey();

// Built at each call: the common application-data folder joined with the company folder name.
std::wstring GetCompanyDataDirectory();
// "HKEY_LOCAL_MACHINE\" + properties key when the DWORD "UseRegistry" of that key is non-zero
// (decided once), else the data folder.
std::wstring GetPropertiesLocation();

// The product's registry key: the in-house component's key for product 14, the ini-defined
// key of a new-style product, else "SOFTWARE\<company>\<subkey word>". Throws
// qel::exceptions::fatal 192 "Unable to determine registry subkey for product '{}'!".
std::wstring ComputeProductRegistryKey(const std::wstring& product_id, const std::wstring& module_id);
// The data folder: the in-house folders for product 14 and new-style products, else
// "DataFolder" of the product key (default, 64-bit, 32-bit view), else a fallback folder.
std::wstring ComputeDataDirectory(const std::wstring& product_id, const std::wstring& module_id);
// The program folder: the ini-defined install folder of a new-style product, else
// "ProgramFolder" of the product key; qel::exceptions::error 192 "Unable to determine program
// folder of product '{}'!" when there is none.
std::wstring ComputeProgramDirectory(const std::wstring& product_id);

namespace detail {
// The same computations for a given running product (tests vary it).
std::wstring compute_product_registry_key(const product::ProductInfo& running, const std::wstring& product_id,
                                          const std::wstring& module_id);
std::wstring compute_data_directory(const product::ProductInfo& running, const std::wstring& product_id,
                                    const std::wstring& module_id);
std::wstring compute_program_directory(const product::ProductInfo& running, const std::wstring& product_id);
std::wstring persistent_data_directory(const product::ProductInfo& running);
// The common application data folder joined with the brand's company name.
std::wstring company_data_directory(const product::ProductInfo& running);
// Whether the path names something that exists and is not a folder.
bool is_existing_file(const std::wstring& path);
bool use_registry_for_properties(const std::wstring& properties_key);
}  // namespace detail

}  // namespace qel::kalvik
