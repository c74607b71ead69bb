#include "rw/client_url.h"

#include <fmt/format.h>

#include <map>

#include "root/exceptions.h"
#include "root/text.h"
#include "settings/settings_interface.h"

namespace qel::rw {
namespace {

// The deployment's endpoints, each an https URL with a host and nothing else (the build checks
// that). 22 and 25 share the general submit endpoint.
const std::map<std::uint32_t, std::wstring>& built_in_urls() {
  static const std::map<std::uint32_t, std::wstring> table = {
      {1, root::to_wide(std::string_view(QEL_RW_URL_001))},   // crash reports
      {2, root::to_wide(std::string_view(QEL_RW_URL_002))},   // sample uploads
      {10, root::to_wide(std::string_view(QEL_RW_URL_010))},  // legacy endpoint
      {22, root::to_wide(std::string_view(QEL_RW_URL_022))},  // general submit
      {25, root::to_wide(std::string_view(QEL_RW_URL_025))},  // general submit
  };
  return table;
}

}  // namespace

std::wstring ClientUrlValueName(std::uint32_t client_id) {
  return root::to_wide(fmt::format("bexal_returnwire_{:03d}", client_id));
}

settings_lite::PropertyPath ClientUrlSettingPath(std::uint32_t client_id) {
  settings_lite::PropertyPath path;
  path.compose(L"wzcfg", L"settings", L"Returnwire", ClientUrlValueName(client_id));
  return path;
}

std::optional<std::wstring> BuiltInClientUrlText(std::uint32_t client_id) {
  const auto& table = built_in_urls();
  const auto found = table.find(client_id);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::wstring ClientUrlSetting(std::uint32_t client_id) {
  settings::SettingsModuleInterface accessor;
  settings::ISettingsModule* module = accessor.Get();
  if (module == nullptr) throw exceptions::error("The settings module is not available.");
  return module->GetPropertyOrDefault(settings::PropertyPath(ClientUrlSettingPath(client_id)), L"");
}

void ThrowNoClientUrl(std::uint32_t client_id) {
  throw exceptions::error("Returnwire client {} does not have an url defined.", client_id);
}

}  // namespace qel::rw
