#include "settings/storage/registry/registry_change_watcher.h"

#include <algorithm>

#include "log/log_client.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/thread_start.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/format.h"
#include "root/random.h"
#include "root/systools.h"
#include "root/text.h"
#include "settings/storage/registry/registry_paths.h"
#include "tasklib/threads/thread_description.h"

#define QEL_SITE QEL_LOG_SITE("reg_access", "6D41B209")

namespace qel::settings_accessor {
namespace p = qel::platform;
using registry_paths::held;
using registry_paths::join;
using registry_paths::kWatchAccess;

namespace {

// The thread names itself: the standard library's thread has no handle of the layer that its
// creator could pass.
void name_this_thread(const std::wstring& name) {
  const auto set_description = tasklib::detail::set_thread_description();
  if (set_description != nullptr && set_description(p::GetCurrentThread(), name.c_str()) >= 0) return;
  root::set_thread_name(p::GetCurrentThreadId(), root::to_narrow(name).c_str());
}

}  // namespace

registry_change_watcher::registry_change_watcher(std::chrono::milliseconds settle, std::chrono::milliseconds batch,
                                                 p::HKEY root, std::wstring store_key_path,
                                                 registry_change_observer_intf& observer)
    : settle_(settle),
      batch_(batch),
      root_(root),
      store_key_path_(std::move(store_key_path)),
      observer_(observer),
      last_signal_(std::chrono::steady_clock::now()),
      stop_event_(p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr)) {
  if (!stop_event_) exceptions::throw_last_error("Call to CreateEvent failed");
}

registry_change_watcher::~registry_change_watcher() { requestTermination(); }

void registry_change_watcher::startWatchThread() {
  std::lock_guard lock(control_lock_);
  if (terminated_ || thread_.joinable()) return;
  thread_ = p::start_thread([this] { watchThreadProc(); });
}

void registry_change_watcher::requestTermination() {
  std::lock_guard lock(control_lock_);
  // Also before any start: a watcher told to stop never starts afterwards.
  terminated_ = true;
  if (!thread_.joinable()) return;
  log::Stream(log::level::info, QEL_SITE) << "requesting watch thread " << store_key_path_ << " termination";
  p::SetEvent(stop_event_.get());
  thread_.join();
}

bool registry_change_watcher::running() {
  std::lock_guard lock(control_lock_);
  return thread_.joinable();
}

std::size_t registry_change_watcher::pendingSignals() {
  std::lock_guard lock(queue_lock_);
  return pending_.size();
}

std::wstring registry_change_watcher::joinedPath(const std::wstring& path) const {
  if (path.empty()) return store_key_path_;
  return store_key_path_.empty() ? path : store_key_path_ + L"\\" + path;
}

void registry_change_watcher::watchThreadProc() {
  name_this_thread(L"registry change watcher: " + store_key_path_);
  log::Stream(log::level::debug, QEL_SITE) << "watch thread for " << store_key_path_ << " started";
  bool rebuild = false;
  try {
    addNode(L"");
  } catch (const registry::exceptions::registry_error&) {
    rebuild = true;  // typically the store key does not exist yet: tried again at every wake
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e, "Registration failed");
    rebuild = true;
  }
  while (waitForBatch()) {
    std::vector<p::PTP_WAIT> taken;
    {
      std::lock_guard lock(queue_lock_);
      taken.swap(pending_);
    }
    for (const p::PTP_WAIT wait : taken) {
      const auto found = std::find_if(nodes_.begin(), nodes_.end(), [wait](const node& candidate) {
        return candidate.subkeys.wait == wait || candidate.values.wait == wait;
      });
      if (found == nodes_.end()) continue;  // its node went meanwhile
      if (!processChangeEvent(found, wait)) rebuild = true;
    }
    if (rebuild) rebuild = !tryRebuild();
  }
  destroyAllNodes();
  {
    std::lock_guard lock(queue_lock_);
    pending_.clear();
  }
  log::Stream(log::level::info, QEL_SITE) << "watch thread ended gracefully " << store_key_path_;
}

bool registry_change_watcher::tryRebuild() {
  destroyAllNodes();
  try {
    addNode(L"");
    registration_failure_logged_ = false;
    return true;
  } catch (const registry::exceptions::key_not_exists&) {
    if (!std::exchange(registration_failure_logged_, true))
      log::Stream(log::level::warning, QEL_SITE) << "Registration failed because watched key does not exist";
  } catch (const std::exception& e) {
    if (!std::exchange(registration_failure_logged_, true))
      log::LogException(log::level::error, QEL_SITE, e, "Registration failed");
  }
  return false;
}

bool registry_change_watcher::waitForBatch() {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + batch_;
  for (;;) {
    const clock::time_point now = clock::now();
    {
      std::lock_guard lock(queue_lock_);
      if (!pending_.empty() && now - last_signal_ > settle_) return true;
    }
    if (now >= deadline) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto slice = std::min(std::max(left, std::chrono::milliseconds(1)), settle_);
    if (p::WaitForSingleObject(stop_event_.get(), static_cast<p::DWORD>(slice.count())) == p::WAIT_OBJECT_0)
      return false;
  }
}

void registry_change_watcher::onWaitSignaled(p::PTP_CALLBACK_INSTANCE, void* context, p::PTP_WAIT wait,
                                             p::TP_WAIT_RESULT) {
  auto* self = static_cast<registry_change_watcher*>(context);
  std::lock_guard lock(self->queue_lock_);
  if (std::find(self->pending_.begin(), self->pending_.end(), wait) == self->pending_.end())
    self->pending_.push_back(wait);
  self->last_signal_ = std::chrono::steady_clock::now();
}

bool registry_change_watcher::processChangeEvent(node_list::iterator changed, p::PTP_WAIT wait) {
  const std::wstring full_path = joinedPath(changed->path);
  try {
    if (!registry::key_exists(registry::key_location(root_, full_path, p::KEY_WOW64_64KEY))) {
      // Mended: once the store key itself is gone, the failed builds that follow are retried at
      // every wake until it exists again (its own node would never signal again).
      const bool store_key = changed->path.empty();
      removeNode(changed);
      return !store_key;
    }
    if (wait == changed->subkeys.wait) {
      onSubkeysChanged(*changed);
    } else if (wait == changed->values.wait) {
      onValuesChanged(*changed);
    } else {
      log::Stream(log::level::error, QEL_SITE) << "processing unknown signal for node " << full_path;
    }
    return true;
  } catch (const registry::exceptions::key_not_exists&) {
  } catch (const registry::exceptions::deleted_key&) {
  } catch (const std::exception& e) {
    static constexpr const char* kUnexpected =
        "Unexpected exception during registry_change_watcher::processChangeEvent";
    log::LogException(log::level::error, QEL_SITE, e, kUnexpected);
    exceptions::raise_diagnostic(kUnexpected);
  }
  return false;
}

void registry_change_watcher::addNode(const std::wstring& path) {
  log::Stream(log::level::debug, QEL_SITE) << "Adding registry key node '" << path << "' and its children to watcher";
  const registry::opened_key store_key =
      registry::open_key(registry::key_location(root_, store_key_path_, kWatchAccess));
  if (path.empty()) observer_.on_root_key(store_key.get());
  constructNode(path, store_key.get());
}

void registry_change_watcher::constructNode(const std::wstring& path, p::HKEY store_key) {
  // In the list before anything is opened, so that a failure half-way leaves nothing unowned.
  node& added = nodes_.emplace_back();
  added.path = path;
  openNotification(added.subkeys, store_key, path);
  openNotification(added.values, store_key, path);
  armNotification(added.subkeys, p::REG_NOTIFY_CHANGE_NAME);
  armNotification(added.values, p::REG_NOTIFY_CHANGE_LAST_SET);
  ++watched_keys_;
  for (const std::wstring& name : registry::enum_subkeys(held(added.subkeys.key.get())))
    constructNode(join(path, name), store_key);
}

void registry_change_watcher::openNotification(notification& target, p::HKEY store_key, const std::wstring& path) {
  target.key = registry::open_key(registry::key_location(store_key, path, kWatchAccess));
  target.event.reset(p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr));
  if (!target.event) exceptions::throw_last_error("Call to CreateEvent failed");
  target.wait = p::CreateThreadpoolWait(&registry_change_watcher::onWaitSignaled, this, nullptr);
  if (target.wait == nullptr) exceptions::throw_last_error("Call to CreateThreadpoolWait failed");
}

// Arms the notification and its wait. The registration belongs to the calling thread, so only
// the watch thread arms.
void registry_change_watcher::armNotification(notification& target, std::uint32_t filter) {
  const p::LSTATUS status = p::RegNotifyChangeKeyValue(target.key.get(), p::FALSE, filter, target.event.get(), p::TRUE);
  registry::throw_on_error(status, L"Failed to register change async notification");
  p::SetThreadpoolWait(target.wait, target.event.get(), nullptr);
}

void registry_change_watcher::onSubkeysChanged(node& changed) {
  armNotification(changed.subkeys, p::REG_NOTIFY_CHANGE_NAME);
  for (const std::wstring& name : registry::enum_subkeys(held(changed.subkeys.key.get()))) {
    const std::wstring path = join(changed.path, name);
    const auto has_path = [&path](const node& candidate) { return candidate.path == path; };
    if (std::any_of(nodes_.begin(), nodes_.end(), has_path)) continue;
    addNode(path);
    const auto added = std::find_if(nodes_.begin(), nodes_.end(), has_path);
    observer_.on_key_added(path, added->subkeys.key.get());
  }
}

void registry_change_watcher::onValuesChanged(node& changed) {
  armNotification(changed.values, p::REG_NOTIFY_CHANGE_LAST_SET);
  try {
    observer_.on_value_changed(changed.path, changed.values.key.get());
  } catch (const exceptions::error& e) {
    log::LogException(log::level::warning, QEL_SITE, e,
                      ("Exception during on_value_changed(), for node " + root::to_narrow(changed.path)).c_str());
    throw;
  }
}

void registry_change_watcher::removeNode(node_list::iterator removed) {
  const std::wstring path = removed->path;
  const std::wstring prefix = path + L"\\";
  log::Stream(log::level::debug, QEL_SITE)
      << "Removing registry key node '" << prefix << "' and its children from watcher";
  observer_.on_key_removed(path);
  std::vector<node_list::iterator> doomed{removed};
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
    if (it->path.starts_with(prefix)) doomed.push_back(it);
  for (const auto& it : doomed) {
    closeWait(it->subkeys.wait);
    closeWait(it->values.wait);
  }
  forgetSignalsOf(doomed);
  for (const auto& it : doomed) nodes_.erase(it);
  watched_keys_ = nodes_.size();
}

void registry_change_watcher::destroyAllNodes() {
  std::vector<node_list::iterator> doomed;
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    closeWait(it->subkeys.wait);
    closeWait(it->values.wait);
    doomed.push_back(it);
  }
  forgetSignalsOf(doomed);
  nodes_.clear();
  watched_keys_ = 0;
}

// The closed waits' signals still pending name nothing any more (and their addresses may be
// reused by the waits of new nodes).
void registry_change_watcher::forgetSignalsOf(const std::vector<node_list::iterator>& doomed) {
  std::lock_guard lock(queue_lock_);
  std::erase_if(pending_, [&doomed](p::PTP_WAIT wait) {
    return std::any_of(doomed.begin(), doomed.end(),
                       [wait](const auto& it) { return it->subkeys.wait == wait || it->values.wait == wait; });
  });
}

// Never with the queue lock held: a callback of the wait may be waiting for it.
void registry_change_watcher::closeWait(p::PTP_WAIT wait) {
  if (wait == nullptr || root::dll_shutdown_in_progress()) return;
  p::SetThreadpoolWait(wait, nullptr, nullptr);
  p::WaitForThreadpoolWaitCallbacks(wait, p::TRUE);
  p::CloseThreadpoolWait(wait);
}

}  // namespace qel::settings_accessor
