// The watch thread of a registry store: one node per key of the store's tree, two change
// notifications per node (its subkeys, its values), their signals collected by thread-pool
// waits, let settle, and turned into events about keys for the observer (the store's change
// detection), which finds out what exactly changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/threadpoolapiset.h"
#include "platform/winreg.h"
#include "root/handles.h"
#include "root/registry.h"
#include "settings/storage/registry/registry_change_detection.h"

namespace qel::settings_accessor {

class registry_change_watcher {
 public:
  // Opens nothing and starts nothing. A burst of signals is handled once `settle` has passed
  // since its last signal, a continuous stream at the latest `batch` after the wait began.
  registry_change_watcher(std::chrono::milliseconds settle, std::chrono::milliseconds batch, platform::HKEY root,
                          std::wstring store_key_path, registry_change_observer_intf& observer);
  ~registry_change_watcher();
  registry_change_watcher(const registry_change_watcher&) = delete;
  registry_change_watcher& operator=(const registry_change_watcher&) = delete;

  // Starts the watch thread unless it runs or termination was requested: the stop event is never
  // reset, so a stopped watcher cannot run again. std::system_error when no thread can be made.
  void startWatchThread();
  // Ends the watch thread at its next wait slice and joins it; the unsettled signals are dropped.
  void requestTermination();

  bool running();
  // How many signalled waits are waiting for the next batch.
  std::size_t pendingSignals();
  // How many keys have both their notifications armed.
  std::size_t watchedKeys() const { return watched_keys_.load(); }
  std::chrono::milliseconds settleTime() const { return settle_; }
  std::chrono::milliseconds batchTime() const { return batch_; }

 private:
  struct notification {
    registry::opened_key key;
    handles::kernel_handle event;
    platform::PTP_WAIT wait = nullptr;
  };
  struct node {
    std::wstring path;
    notification subkeys;
    notification values;
  };
  using node_list = std::list<node>;

  void watchThreadProc();
  bool waitForBatch();
  static void onWaitSignaled(platform::PTP_CALLBACK_INSTANCE instance, void* context, platform::PTP_WAIT wait,
                             platform::TP_WAIT_RESULT result);
  bool processChangeEvent(node_list::iterator node, platform::PTP_WAIT wait);
  void addNode(const std::wstring& path);
  void constructNode(const std::wstring& path, platform::HKEY store_key);
  void openNotification(notification& target, platform::HKEY store_key, const std::wstring& path);
  void removeNode(node_list::iterator node);
  void onSubkeysChanged(node& changed);
  void onValuesChanged(node& changed);
  void armNotification(notification& target, std::uint32_t filter);
  void closeWait(platform::PTP_WAIT wait);
  void forgetSignalsOf(const std::vector<node_list::iterator>& doomed);
  void destroyAllNodes();
  bool tryRebuild();
  std::wstring joinedPath(const std::wstring& path) const;

  const std::chrono::milliseconds settle_;
  const std::chrono::milliseconds batch_;
  const platform::HKEY root_;
  const std::wstring store_key_path_;
  registry_change_observer_intf& observer_;

  std::mutex control_lock_;  // starting and stopping
  std::thread thread_;
  bool terminated_ = false;  // under control_lock_

  std::mutex queue_lock_;
  std::chrono::steady_clock::time_point last_signal_;
  std::vector<platform::PTP_WAIT> pending_;
  handles::kernel_handle stop_event_;

  node_list nodes_;  // the watch thread's own
  std::atomic<std::size_t> watched_keys_{0};
  bool registration_failure_logged_ = false;
};

}  // namespace qel::settings_accessor
