// Private to the platform layer: the services and drivers the service control manager reports,
// and the parsers of their Linux sources (also used on the test provider file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winsvc.h"

namespace qel::platform::detail {

struct service_record {
  std::wstring name;
  std::wstring display_name;
  SERVICE_STATUS status{};
  bool config_readable = false;
  DWORD start_type = 0;
  std::wstring binary_path;
  std::wstring account;
  DWORD process_id = 0;
};

// nullopt: the source is not available on this machine.
struct service_database {
  std::optional<std::vector<service_record>> services;
  std::optional<std::vector<service_record>> drivers;
};

// The database from QEL_SERVICES_FILE when set (nothing, last error set, when unreadable), else
// from systemd and /proc/modules.
std::optional<service_database> load_service_database();

// Sources: `systemctl list-units --type=service --all --plain --no-legend` output joined with
// `systemctl show` output (blocks of Key=Value lines); /proc/modules joined with modules.dep.
std::vector<service_record> parse_units(std::string_view unit_list, std::string_view properties);
std::vector<service_record> parse_modules(std::string_view modules, std::string_view modules_dep,
                                          std::string_view module_folder);

}  // namespace qel::platform::detail
