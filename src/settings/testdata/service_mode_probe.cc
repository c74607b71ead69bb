// A child process whose executable exports "IsRunningInsideBexalService", as the service does:
// it prints what its settings module made of that.
#include <cstdint>
#include <iostream>
#include <memory>

#include "root/exceptions.h"
#include "settings/settings_module.h"

extern "C" void IsRunningInsideBexalService() {}

int main() {
  using namespace qel::settings;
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
