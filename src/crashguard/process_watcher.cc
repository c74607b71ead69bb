// PROVISIONAL: the controller's thread comes with the process watcher proper.
#include "crashguard/process_watcher.h"

namespace qel::crashguard {
namespace detail {

void ProcessWatcherController::Begin(std::uint32_t, std::uint32_t) {}

void ProcessWatcherController::Stop() {}

std::uint32_t ProcessWatcherController::WatchThread(bool, std::uint32_t) { return 0; }

std::uint32_t ProcessWatcherController::WatchDependency(bool, std::uint32_t, std::uint32_t) { return 0; }

}  // namespace detail

// PROVISIONAL: no thread runs yet, so there is nothing to tell to stop.
ProcessWatcher::~ProcessWatcher() = default;

}  // namespace qel::crashguard
