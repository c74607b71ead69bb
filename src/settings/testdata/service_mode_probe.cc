// A child process whose executable exports "IsRunningInsideBexalService", as the service does:
// it prints what its settings module made of that. Its arguments are the ini and def store
// folders, which it configures before the module is built.
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "root/exceptions.h"
#include "root/text.h"
#include "settings/module/settings_module.h"
#include "settings/settings_config.h"

extern "C" void IsRunningInsideBexalService() {}

int main(int argc, char** argv) {
  using namespace qel::settings;
  if (argc != 3) return 2;
  SettingsConfig config = SettingsConfig::Load(SettingsConfig::kStorePaths);
  config.StorePathIni = qel::root::to_wide(std::string(argv[1]));
  config.StorePathDef = qel::root::to_wide(std::string(argv[2]));
  config.StorePaths();
  std::cout << "inside " << detail::IsRunningInsideService() << "\n";
  auto module = std::make_shared<SettingsModule>();
  std::cout << "mode " << module->GetIntegrationMode() << "\n";
  std::cout << "marshaling " << module->IsRpcMarshalingEnabled() << "\n";
  try {
    module->EnableRpcMarshaling(true);
    std::cout << "enable allowed\n";
  } catch (const qel::exceptions::fatal& e) {
    std::cout << "enable fatal " << e.code() << "\n";
  }
  std::int32_t value = 7;
  const std::uint32_t status = module->GetProperty(L"wzcfg://settings/Common/PropertyCommunity", value);
  std::cout << "read " << status << " " << value << "\n";
  std::cout << "default " << module->GetPropertyOrDefault(L"wzcfg://settings/Common/PropertyCommunity", 1) << "\n";
  return 0;
}
