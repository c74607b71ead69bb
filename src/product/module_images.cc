#include <vector>

#include "platform/libloaderapi.h"
#include "platform/winver.h"
#include "product/product_info.h"
#include "product/version_resource.h"

namespace qel::product {
namespace {

// The PE image our executable carries (see winver.h), laid out as a loader maps it, once per
// process; empty when the executable was linked without it.
const std::vector<std::uint8_t>& own_mapped_image() {
  static const std::vector<std::uint8_t> image = map_pe_image(platform::embedded_version_image());
  return image;
}

}  // namespace

// The framework is linked statically into the one executable, so "this module" and the host
// executable are the same image.
ModuleImages running_module_images() {
  const std::vector<std::uint8_t>& image = own_mapped_image();
  const void* base = image.empty() ? nullptr : image.data();
  const platform::HMODULE host = platform::GetModuleHandleW(nullptr);
  const bool exports_unload = host != nullptr && platform::GetProcAddress(host, "on_bexal_dll_unload") != nullptr;
  return {base, exports_unload, base};
}

}  // namespace qel::product
