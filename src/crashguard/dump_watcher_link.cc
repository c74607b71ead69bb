#include "crashguard/dump_watcher_link.h"

namespace qel::crashguard::detail {

std::wstring DumpWatcherEndpoint(const std::wstring& brand_word) { return L"[" + brand_word + L"ZeRudier" + L"64]"; }

// PROVISIONAL: goes with the dump watcher link proper (see the header).
bool AttachResidentDumpWatcher(CrashHandler&, const std::wstring&) { return false; }

// PROVISIONAL.
bool UpdateResidentDumpWatcher(CrashHandler&) { return false; }

// PROVISIONAL.
void DetachResidentDumpWatcher(CrashHandler&) {}

}  // namespace qel::crashguard::detail
