#include "product/product_info.h"

namespace qel::product {

ModuleImages running_module_images() { return {}; }

}  // namespace qel::product
