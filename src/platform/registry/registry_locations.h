// Private to the platform layer: where each registry hive lives and how it is named.
#pragma once

#include <string>

#include "platform/registry/registry_store.h"

namespace qel::platform::detail::registry {

struct hive_location {
  std::string root;               // QEL_ROOT at the time
  std::string database;           // the persistent store
  std::string volatile_database;  // the volatile companion in the runtime folder
};

// Machine and users hives: QEL_ROOT/var/lib/qel/registry/{machine,users}.db. The user hive:
// QEL_ROOT + ($XDG_DATA_HOME or $HOME/.local/share) + /qel/registry/user.db. Volatile
// companions: <runtime folder>/registry/<name>.volatile.db. Creates nothing.
hive_location locate_hive(hive_kind kind);
// Creates the folder of a persistent store (0755 for machine hives, 0700 for the user's), of a
// volatile companion (0755, the runtime folder itself 0700).
void prepare_store_folder(const std::string& database);
void prepare_companion_folder(const std::string& volatile_database);

// QEL_BOOT_ID when set (tests), else /proc/sys/kernel/random/boot_id.
std::string current_boot_id();

// "HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_CURRENT_USER".
const char* hive_root_name(hive_kind kind);
// The native name of the hive's root: \REGISTRY\MACHINE, \REGISTRY\USER, \REGISTRY\USER\<sid>.
std::wstring kernel_root_name(hive_kind kind);
// The current user's identifier in the native names: S-1-22-1-<uid>, the form Samba gives a
// Unix user.
std::wstring current_user_sid();

}  // namespace qel::platform::detail::registry
