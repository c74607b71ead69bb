/*
 * Works out registry keys and folders for a product, first from rules for product 14, then from
 * the ini definitions of new-style products, and last from the registry and fixed names. The
 * functions in detail take the running product as an argument and do the work; the public Compute
 * functions pass them the process's own product information. The Get functions with a static keep
 * the first result, and some build on others: the properties key needs the product key, which
 * needs the product information. A failure in a lower step therefore surfaces in the callers above
 * it.
 */
#include "kalvik/paths.h"

#include <variant>

#include "kalvik/vantrel.h"
#include "platform/fileapi.h"
#include "platform/shlobj.h"
#include "platform/winreg.h"
#include "product/brands.h"
#include "root/exceptions.h"
#include "root/known_folders.h"
#include "root/paths.h"
#include "root/registry.h"
#include "root/text.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;
using product::ProductInfo;

// The product number whose data folder serves the modules of product 0 in new-style installations.
constexpr std::int32_t kSharedDataProduct = 19;

// The subkey word of a product under its company key: "Brenvale" for product 15, the short
// product name for product 0; the maker's other products are not known here.
std::wstring subkey_word(std::int32_t product) {
  if (product == product::product_qx) return L"Brenvale";
  if (product == 0) return product::get_product_short_name();
  // An empty word makes compute_product_registry_key throw, so an unknown product never gets a key
  // that stops at the company.
  return {};
}

// The first of the three views (default, 64-bit, 32-bit) in which the string reads.
bool read_in_any_view(const std::wstring& key, const wchar_t* name, std::wstring& value) {
  // View 0 follows the bitness of the process. The two explicit views reach values that an
  // installer of the other bitness wrote.
  for (std::uint32_t view :
       {0u, static_cast<std::uint32_t>(p::KEY_WOW64_64KEY), static_cast<std::uint32_t>(p::KEY_WOW64_32KEY)})
    if (registry::try_get_string(registry::key_location(p::HKEY_LOCAL_MACHINE, key, view), name, value)) return true;
  return false;
}

}  // namespace

std::wstring JoinPath(const std::wstring& folder, const wchar_t* name) {
  // A null name is treated as an empty one, because a string_view must not be built from a null
  // pointer.
  return root::path_join(folder, name != nullptr ? std::wstring_view(name) : std::wstring_view());
}

std::wstring GetLogDirectory(const std::wstring& folder) { return JoinPath(folder, L"log"); }

std::wstring GetSubscriptionsDirectory(const std::wstring& folder) { return JoinPath(folder, L"Subscriptions"); }

namespace detail {

std::wstring compute_product_registry_key(const ProductInfo& running, const std::wstring& product_id,
                                          const std::wstring& module_id) {
  const product::ProductCode code = product::parse_product_id(product_id);
  // Product 14 is settled before the new-style test, so it gets the in-house key whether or not
  // the running product is new-style.
  if (code.product == product::product_vantrel) return product::detail::vantrel_registry_key(running, code.brand);
  if (running.vantrel_enabled) {
    std::wstring key = product::detail::predefined_registry_key(running, product_id, module_id);
    // An empty answer means that the ini defines no key for this product, and the company scheme
    // below is used.
    if (!key.empty()) return key;
  }
  const std::wstring company = product::get_brand_company(code.brand);
  const std::wstring word = subkey_word(static_cast<std::int32_t>(code.product));
  // Both parts are required, since an empty one would still give a well-formed path, but to a
  // different key.
  if (company.empty() || word.empty())
    throw exceptions::fatal(192, "Unable to determine registry subkey for product '{}'!", product_id);
  return L"SOFTWARE\\" + company + L"\\" + word;
}

std::wstring compute_data_directory(const ProductInfo& running, const std::wstring& product_id,
                                    const std::wstring& module_id) {
  const product::ProductCode code = product::parse_product_id(product_id);
  if (code.product == product::product_vantrel) return product::detail::vantrel_data_dir(running, code.brand);
  if (running.vantrel_enabled) {
    // A module of product 0 uses the folder of the shared product 19 of the running brand. This
    // result is returned even when empty, unlike the lookup below, which falls through to the
    // registry.
    if (!module_id.empty() && code.product == 0) {
      const std::wstring shared_id = product::make_product_id(running.brand, kSharedDataProduct);
      return product::detail::predefined_data_dir(running, shared_id, module_id);
    }
    std::wstring folder = product::detail::predefined_data_dir(running, product_id, module_id);
    if (!folder.empty()) return folder;
  }
  std::wstring folder;
  // The key is computed before any fallback is considered, so a product without a known key throws
  // here and never reaches the folders below.
  if (read_in_any_view(compute_product_registry_key(running, product_id, module_id), L"DataFolder", folder))
    return folder;
  // Without a registry value the data folder is taken to be "Data" in the folder that contains the
  // running module.
  if (code.product == static_cast<std::uint32_t>(product::product_qx))
    return JoinPath(files::get_parent_directory(files::get_module_path()), L"Data");
  return JoinPath(company_data_directory(running), product::get_product_short_name().c_str());
}

std::wstring compute_program_directory(const ProductInfo& running, const std::wstring& product_id) {
  std::wstring folder;
  // A new-style product relies on its install folder alone: if that is empty the registry is not
  // asked. The assignment inside the condition fills the folder that is returned below.
  const bool found =
      running.vantrel_enabled
          ? !(folder = product::detail::product_install_dir(running, product_id)).empty()
          : read_in_any_view(compute_product_registry_key(running, product_id, {}), L"ProgramFolder", folder);
  if (!found) throw exceptions::error(192, "Unable to determine program folder of product '{}'!", product_id);
  return folder;
}

std::wstring company_data_directory(const ProductInfo& running) {
  return JoinPath(files::get_known_folder(p::CSIDL_COMMON_APPDATA), running.brand_company.c_str());
}

bool is_existing_file(const std::wstring& path) {
  // A failed query, such as for a missing path or denied access, also gives
  // INVALID_FILE_ATTRIBUTES, so the answer is then false.
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring persistent_data_directory(const ProductInfo& running) {
  const std::wstring folder = JoinPath(company_data_directory(running), L"Persistent Data");
  const std::wstring& short_name = product::brand_identity(running.brand).short_product_name;
  return short_name.empty() ? folder : JoinPath(folder, short_name.c_str());
}

bool use_registry_for_properties(const std::wstring& properties_key) {
  std::uint32_t value = 0;
  // A value that cannot be read counts as off, the same as a stored 0.
  return registry::try_get_dword(registry::key_location(p::HKEY_LOCAL_MACHINE, properties_key), L"UseRegistry",
                                 value) &&
         value != 0;
}

}  // namespace detail

std::wstring ComputeProductRegistryKey(const std::wstring& product_id, const std::wstring& module_id) {
  return detail::compute_product_registry_key(product::get_product_info(), product_id, module_id);
}

std::wstring ComputeDataDirectory(const std::wstring& product_id, const std::wstring& module_id) {
  return detail::compute_data_directory(product::get_product_info(), product_id, module_id);
}

std::wstring ComputeProgramDirectory(const std::wstring& product_id) {
  return detail::compute_program_directory(product::get_product_info(), product_id);
}

const std::wstring& GetCompanyRegistryKey() {
  static const std::wstring key = L"SOFTWARE\\" + product::get_product_info().brand_company;
  return key;
}

const std::wstring& GetProductRegistryKey() {
  // A static whose initialiser throws stays unbuilt, so a failed computation is tried again at the
  // next call. GetProgramDirectory differs in this.
  static const std::wstring key =
      ComputeProductRegistryKey(product::get_product_info().product_id, product::get_product_info().module_id);
  return key;
}

const std::wstring& GetPersistentStorageName() {
  static const std::wstring name = product::get_product_info().brand_capitalized_long_prefix + L"PersistentStorage";
  return name;
}

const std::wstring& GetDataDirectory() {
  static const std::wstring folder =
      ComputeDataDirectory(product::get_product_info().product_id, product::get_product_info().module_id);
  return folder;
}

const std::wstring& GetPersistentDataDirectory() {
  static const std::wstring folder = detail::persistent_data_directory(product::get_product_info());
  return folder;
}

// Kept when it fails too: the answer cannot change during a run, and each try asks the registry
// in three views and throws (several components ask, and an installation without a program
// folder would make each of them pay again).
const std::wstring& GetProgramDirectory() {
  // The lambda turns an exceptions::error into an ordinary value, so the static counts as built
  // even after a failure. An exception that the handler does not catch still leaves it unbuilt,
  // and the next call tries again.
  static const std::variant<std::wstring, exceptions::error> kept =
      []() -> std::variant<std::wstring, exceptions::error> {
    try {
      return ComputeProgramDirectory(product::get_product_info().product_id);
    } catch (const exceptions::error& e) {
      return e;
    }
  }();
  // This throws a copy, so the kept error stays intact for the next caller.
  if (const auto* failure = std::get_if<exceptions::error>(&kept)) throw *failure;
  return std::get<std::wstring>(kept);
}

const std::wstring& GetPropertiesRegistryKey() {
  static const std::wstring key = GetProductRegistryKey() + L"\\properties";
  return key;
}

std::wstring GetCompanyDataDirectory() { return detail::company_data_directory(product::get_product_info()); }

std::wstring GetPropertiesLocation() {
  // Only the decision is kept; the string is put together at each call. The data folder is not
  // computed when the registry is used, so a failure to find it cannot matter then.
  static const bool use_registry = detail::use_registry_for_properties(GetPropertiesRegistryKey());
  return use_registry ? L"HKEY_LOCAL_MACHINE\\" + GetPropertiesRegistryKey() : GetDataDirectory();
}

}  // namespace qel::kalvik
