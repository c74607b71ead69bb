/*
 * Resolves a client id to the URL its submissions go to. GetClientUrl asks the settings module
 * first, under a value name built from the id, and turns to a static table filled from build-time
 * macros only when that text is empty. The setting is read again on each call, while the table is
 * parsed once per process.
 */
#include "rw/client_url.h"

#include <fmt/format.h>

#include <map>

#include "root/exceptions.h"
#include "root/text.h"
#include "settings/settings_interface.h"

namespace qel::rw {
namespace {

net::Url cracked(std::string_view text) { return net::Url(root::to_wide(text)); }

// The deployment's endpoints, each an https URL with a host and nothing else (the build checks
// that). 22 and 25 share the general submit endpoint.
const std::map<std::uint32_t, net::Url>& built_in_urls() {
  // Initialization runs once even when first calls overlap; if a URL fails to parse, the exception
  // leaves the table unbuilt and the next call tries again.
  static const std::map<std::uint32_t, net::Url> table = {
      {1, cracked(QEL_RW_URL_001)},   // crash reports
      {2, cracked(QEL_RW_URL_002)},   // sample uploads
      {10, cracked(QEL_RW_URL_010)},  // legacy endpoint
      {22, cracked(QEL_RW_URL_022)},  // general submit
      {25, cracked(QEL_RW_URL_025)},  // general submit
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

std::optional<net::Url> BuiltInClientUrl(std::uint32_t client_id) {
  const auto& table = built_in_urls();
  const auto found = table.find(client_id);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::wstring ClientUrlSetting(std::uint32_t client_id) {
  settings::SettingsModuleInterface accessor;
  settings::ISettingsModule* module = accessor.Get();
  if (module == nullptr) throw exceptions::error("The settings module is not available.");
  // With the empty default, an unset value and one set to empty text look alike.
  return module->GetPropertyOrDefault(settings::PropertyPath(ClientUrlSettingPath(client_id)), L"");
}

net::Url GetClientUrl(std::uint32_t client_id) {
  const std::wstring setting = ClientUrlSetting(client_id);
  // A non-empty setting is final: text that does not parse throws here, and the table is not
  // tried.
  if (!setting.empty()) return net::Url(setting);
  std::optional<net::Url> built_in = BuiltInClientUrl(client_id);
  if (!built_in) throw exceptions::error("Returnwire client {} does not have an url defined.", client_id);
  return std::move(*built_in);
}

}  // namespace qel::rw
