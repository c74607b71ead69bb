// The files a new-style product keeps its installer facts in: the groups, edition and
// sub-edition sections of its vantrel.ini, and its version in "product-info.xml" of the
// product's common-files folder (a copy under "running" names the version that runs).
#pragma once

#include <cstdint>
#include <string>

#include "product/product_info.h"
#include "root/files.h"

namespace qel::kalvik {

// Four parts of a dotted version (major, minor, build, revision); all 0 when none could be read.
using ProductInfoVersion = files::FileVersion;

// The running brand's word + "-wz-dfq", built on first use and kept.
const std::wstring& GetDefinitionsProductId();
// [<product id>.groups] <group> of the product's vantrel.ini is non-zero; false without the file.
bool IsProductGroupEnabled(const std::wstring& product_id, const std::wstring& group);
// [<product id>.product] "Edition" (default -1) and "SubEdition" (default empty).
std::int32_t GetProductEdition(const std::wstring& product_id);
std::wstring GetProductSubEdition(const std::wstring& product_id);

// The folder joined with "product-info.xml", and with "running" and "product-info.xml".
std::wstring GetProductInfoPath(const std::wstring& folder);
std::wstring GetRunningProductInfoPath(const std::wstring& folder);
// The text of product-info/version scanned as four dotted numbers; the parts the text does not
// give stay 0, and an unreadable or malformed document gives all 0.
ProductInfoVersion ReadProductInfoVersion(const std::wstring& path);
// From the running copy in the product's common-files folder when that is a file, else from
// the folder's own product-info.xml. An empty id throws the folder lookup's error.
ProductInfoVersion GetRunningProductVersion(const std::wstring& product_id);

namespace detail {
std::wstring definitions_product_id(const product::ProductInfo& running);
}  // namespace detail

}  // namespace qel::kalvik
