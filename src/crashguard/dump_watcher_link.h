// The link to the product's resident dump watcher, which attaches to this process as a
// debugger and writes its dumps from outside. It is reached over local RPC at an endpoint
// named after the product's brand word.
#pragma once

#include <string>

namespace qel::crashguard::detail {

class CrashHandler;

// "[" + brand word + "ZeRudier" + "64" + "]".
std::wstring DumpWatcherEndpoint(const std::wstring& brand_word);

// PROVISIONAL: the local RPC binding and the watcher's procedures come with the dump watcher
// link proper. Until then no binding is made and nothing attaches: Attach answers false
// (the install then keeps its own hooks), Update answers false as for a detached watcher, and
// Detach has nothing to tell.
bool AttachResidentDumpWatcher(CrashHandler& handler, const std::wstring& endpoint);
bool UpdateResidentDumpWatcher(CrashHandler& handler);
void DetachResidentDumpWatcher(CrashHandler& handler);

}  // namespace qel::crashguard::detail
