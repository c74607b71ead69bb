/*
 * Asks for the legacy product number at each call and only joins path text, so the folder returned
 * need not exist yet.
 */
#include "kalvik/log_folder.h"

#include "kalvik/paths.h"
#include "kalvik/vantrel.h"
#include "product/brands.h"
#include "product/product_info.h"

namespace qel::kalvik {

std::wstring GetProductLogDirectory() {
  if (product::get_legacy_product_enumeration() == product::product_vantrel)
    return JoinPath(product::get_product_vantrel_data_dir(0), L"Logs");
  return GetLogDirectory(GetDataDirectory());
}

}  // namespace qel::kalvik
