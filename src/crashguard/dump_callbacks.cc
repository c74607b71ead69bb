// The module's dump signals. This file is compiled without -Wmaybe-uninitialized: GCC 12 reports
// the optional group key inside boost::signals2's connect, which is set before it is read.
#include "crashguard/crash_guard_module.h"

namespace qel::crashguard {

CrashGuardCallback::~CrashGuardCallback() {
  if (connection_.connected()) connection_.disconnect();
}

std::unique_ptr<CrashGuardCallback> CrashGuardModule::RegisterDumpCallback(std::function<void()> callback) {
  return std::make_unique<CrashGuardCallback>(dump_written_.connect(std::move(callback)));
}

std::unique_ptr<CrashGuardCallback> CrashGuardModule::RegisterUnhandledDumpCallback(std::function<void()> callback) {
  return std::make_unique<CrashGuardCallback>(unhandled_dump_written_.connect(std::move(callback)));
}

void CrashGuardModule::FireDumpWritten(bool unhandled) {
  dump_written_();
  if (unhandled) unhandled_dump_written_();
}

}  // namespace qel::crashguard
