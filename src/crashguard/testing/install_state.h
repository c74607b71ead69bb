// The process-wide traces an install leaves: no marker, no published watcher, error mode 0.
// Install tests start and end with them cleared.
#pragma once

#include "crashguard/crash_guard_module.h"
#include "crashguard/process_marker.h"
#include "platform/errhandlingapi.h"
#include "storage/process_storage.h"

namespace qel::crashguard::testing {

inline void ClearInstallState() {
  detail::DeleteProcessMarker();
  process_storage::set<IProcessWatcher*>(kProcessWatcherStorageName, nullptr);
  platform::SetErrorMode(0);
}

}  // namespace qel::crashguard::testing
