/*
 * Reads facts about a product from its vantrel.ini (groups, edition, sub-edition) and its version
 * from product-info.xml. Lookups here report missing data through a default value instead of an
 * error of their own: false, -1, an empty string or a default version. Nothing is cached except
 * the definitions product's id, so the files are read again at each call.
 */
#include "kalvik/product_files.h"

#include <cstdio>
#include <pugixml.hpp>

#include "kalvik/paths.h"
#include "kalvik/vantrel.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "product/brands.h"
#include "root/files.h"
#include "root/ini.h"
#include "root/text.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

// The whole file through the platform layer (so Windows-shaped paths reach it too).
bool read_whole_file(const std::wstring& path, std::vector<std::uint8_t>& content) {
  // Sharing reads, writes and deletion lets other programs update or replace the file while it is
  // open here.
  files::handle_holder file(p::CreateFileW(path.c_str(), p::GENERIC_READ,
                                           p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                           p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  // An error while reading gives the same result as a failed open, so callers have one case to
  // handle.
  try {
    content = settings_accessor::detail::get_file_content(file.get());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

namespace detail {
std::wstring definitions_product_id(const product::ProductInfo& running) {
  // For the brand name "lumiscan" this gives "lumiscan-wz-dfq".
  return product::get_brand_name(running.brand) + L"-wz-dfq";
}
}  // namespace detail

const std::wstring& GetDefinitionsProductId() {
  static const std::wstring id = detail::definitions_product_id(product::get_product_info());
  return id;
}

bool IsProductGroupEnabled(const std::wstring& product_id, const std::wstring& group) {
  // Clears the thread's last error, so a code left by an earlier call is not mistaken for one from
  // this lookup.
  p::SetLastError(p::ERROR_SUCCESS);
  ini::IniFile document;
  if (!document.Load(product::get_vantrel_ini_path(product_id))) return false;
  // A missing section is added to the document in memory only; the group then reads as 0, which
  // means not enabled.
  const ini::IniFile::Node& groups = ini::IniFile::Node::get_or_create_section(document.root, product_id + L".groups");
  return ini::get_int_value(groups, group, 0) != 0;
}

std::int32_t GetProductEdition(const std::wstring& product_id) {
  // The default of -1 keeps a missing edition apart from a stored 0.
  return ini::read_int(product::get_vantrel_ini_path(product_id), product_id + L".product", L"Edition", -1);
}

std::wstring GetProductSubEdition(const std::wstring& product_id) {
  return ini::read_string(product::get_vantrel_ini_path(product_id), product_id + L".product", L"SubEdition", L"");
}

std::wstring GetProductInfoPath(const std::wstring& folder) { return JoinPath(folder, L"product-info.xml"); }

std::wstring GetRunningProductInfoPath(const std::wstring& folder) {
  return JoinPath(JoinPath(folder, L"running"), L"product-info.xml");
}

ProductInfoVersion ReadProductInfoVersion(const std::wstring& path) {
  ProductInfoVersion version;
  std::vector<std::uint8_t> content;
  if (!read_whole_file(path, content)) return version;
  pugi::xml_document document;
  if (!document.load_buffer(content.data(), content.size())) return version;
  const pugi::xpath_node selected = document.select_node("product-info/version");
  // Without a version node the text is empty, the scan below matches nothing and the version is
  // 0.0.0.0.
  const char* text = selected ? selected.node().text().get() : "";
  unsigned short parts[4] = {0, 0, 0, 0};
  // Scanning stops at the first part that does not match and leaves the rest at 0, so "5.1" gives
  // 5.1.0.0.
  std::sscanf(text, "%hu.%hu.%hu.%hu", &parts[0], &parts[1], &parts[2], &parts[3]);
  return {parts[0], parts[1], parts[2], parts[3]};
}

ProductInfoVersion GetRunningProductVersion(const std::wstring& product_id) {
  const std::wstring folder = product::get_product_vantrel_common_files_dir(product_id);
  const std::wstring running = GetRunningProductInfoPath(folder);
  // The copy in "running" is preferred whenever it exists. If it exists but cannot be read or
  // parsed, the result is the default version, not that of the other file.
  return ReadProductInfoVersion(detail::is_existing_file(running) ? running : GetProductInfoPath(folder));
}

}  // namespace qel::kalvik
