// A set of monitor functions of one signature. Its owner takes a snapshot when it begins to handle
// a message and, when done, calls every function of the snapshot that is still registered. A
// registration lasts while its cookie lives; once a release has returned its function is neither
// called again nor still running, unless the release was made from inside that call.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/monitor/monitoring_records.h"
#include "event_routing/routing_parameters.h"
#include "root/recursive_shared_mutex.h"
#include "serialization/data.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::event_routing {

template <typename Signature>
class MonitorHandlers;

// Made only as a shared object (std::make_shared): cookies hold the set weakly.
template <typename... Args>
class MonitorHandlers<void(Args...)> : public std::enable_shared_from_this<MonitorHandlers<void(Args...)>> {
 public:
  using function_type = std::function<void(Args...)>;
  using mutex_type = threading::recursive_shared_mutex;
  // A strong reference to each registration's mutex and a weak one to its function.
  using snapshot = std::vector<std::pair<std::shared_ptr<mutex_type>, std::weak_ptr<function_type>>>;

  // Appends the function. std::bad_weak_ptr when the set is not (or no longer) held by a shared
  // pointer.
  std::shared_ptr<tasklib::keep_registered> RegisterMonitorHandler(const function_type& function) {
    auto lock = std::make_shared<mutex_type>();
    auto shared_function = std::make_shared<function_type>(function);
    std::weak_ptr<MonitorHandlers> self = this->shared_from_this();
    auto cookie = tasklib::make_reg_cookie([self, identity = shared_function.get()] { Release(self, identity); });
    std::unique_lock guard(lock_);
    registrations_.emplace_back(std::move(lock), std::move(shared_function));
    return cookie;
  }

  snapshot GetMonitors() const {
    std::shared_lock guard(lock_);
    snapshot monitors;
    monitors.reserve(registrations_.size());
    for (const auto& [lock, function] : registrations_) monitors.emplace_back(lock, function);
    return monitors;
  }

  // Calls every function of the snapshot that still exists, in order, each under its own mutex
  // held shared. An exception of a function passes to the caller and ends the round.
  void Notify(const snapshot& monitors, const Args&... args) const {
    for (const auto& [lock, weak_function] : monitors) {
      std::shared_lock guard(*lock);
      if (const std::shared_ptr<function_type> function = weak_function.lock()) (*function)(args...);
    }
  }

 private:
  using registration = std::pair<std::shared_ptr<mutex_type>, std::shared_ptr<function_type>>;

  // The last registration moves into the removed one's place. The function is let go while its
  // mutex is held exclusively, so that no call can start after the release returns.
  static void Release(const std::weak_ptr<MonitorHandlers>& weak_set, const function_type* identity) {
    const std::shared_ptr<MonitorHandlers> set = weak_set.lock();
    if (!set) return;
    registration removed;
    {
      std::unique_lock guard(set->lock_);
      auto& list = set->registrations_;
      for (auto entry = list.begin(); entry != list.end(); ++entry) {
        if (entry->second.get() != identity) continue;
        removed = std::move(*entry);
        if (entry != std::prev(list.end())) *entry = std::move(list.back());
        list.pop_back();
        break;
      }
    }
    if (!removed.first) return;
    if (removed.first->held_shared_by_this_thread()) {
      removed.second.reset();  // released from inside its own call: that call keeps it alive
      return;
    }
    std::unique_lock guard(*removed.first);
    removed.second.reset();
  }

  mutable mutex_type lock_;
  std::vector<registration> registrations_;
};

// The three sets the routing objects keep.
using EventMonitorHandlers =
    MonitorHandlers<void(const std::string&, const std::shared_ptr<const serialization::IDataHolder>&,
                         const routing_parameters&, const monitor::event_handling_info_2&)>;
using RequestMonitorHandlers = MonitorHandlers<void(
    const std::string&, const std::shared_ptr<const serialization::IDataHolder>&,
    const std::shared_ptr<const serialization::IDataHolder>&, const std::shared_ptr<const serialization::IDataHolder>&,
    const routing_parameters&, const monitor::request_handling_info_3&, std::exception_ptr)>;
using SnowballMonitorHandlers = MonitorHandlers<void(
    const std::string&, const std::shared_ptr<const serialization::IDataHolder>&,
    const std::shared_ptr<const serialization::IDataHolder>&, const std::shared_ptr<const serialization::IDataHolder>&,
    const routing_parameters&, const monitor::snowball_handling_info_3&, std::exception_ptr)>;

}  // namespace qel::event_routing
