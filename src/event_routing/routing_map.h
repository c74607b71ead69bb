// The routing map that event channels, the request router and the snowball router keep their
// handlers in: a tree with one node per dotted path part. Each node holds the handlers registered
// exactly for its path and those registered for everything below it (a last part "*"). A lookup
// copies the matching registrations out, deepest level first, holding the function weakly; the
// registration cookie removes a handler and waits for the calls in progress that hold its lock.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "mi/interfaces.h"
#include "root/recursive_shared_mutex.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::event_routing::impl {

namespace detail {
// The parts of a registration path (split at every '.', empty parts kept) without a last "*",
// and whether there was one. qel::exceptions::error "Wildcards are not supported except '*' as a
// last subnode." for any other '*'.
std::pair<std::vector<std::string>, bool> parse_registration_path(const std::string& path);
// The parts of a dispatched path; '*' has no meaning there.
std::vector<std::string> split_dispatched_path(const std::string& path);
// Logs a failed unregistration under "event_rout" (fatal for qel::exceptions::fatal, else error)
// with the failing function's name. Never throws.
void log_unregister_failure(const std::exception& exception, const char* function) noexcept;
}  // namespace detail

// AdditionalData has a `description` (std::string).
template <typename Function, typename AdditionalData>
class RoutingMapNode {
 public:
  using function_type = Function;
  using additional_data_type = AdditionalData;

  // One registration; the list item is the function's only lasting owner.
  struct function_container_item {
    std::shared_ptr<Function> function;
    AdditionalData additional_data;
    // Held shared by a dispatcher around the calls that unregistration must wait for.
    std::shared_ptr<threading::recursive_mrsw_mutex> lock;
  };
  // What a lookup hands out: the function is turned into a strong reference just before a call,
  // and a registration that has gone by then is skipped.
  struct weak_function_container_item {
    std::weak_ptr<Function> function;
    AdditionalData additional_data;
    std::shared_ptr<threading::recursive_mrsw_mutex> lock;
  };
  using function_list = std::list<function_container_item>;
  // Which list of which node, and which item in it; the tree and the node's path, so that the
  // nodes it leaves empty can go with it.
  struct Registration {
    function_list* list = nullptr;
    typename function_list::iterator item;
    RoutingMapNode* root = nullptr;
    std::vector<std::string> parts;
  };
  // Keyed by minus the depth of the node that supplied the items: ascending order visits the
  // deepest level first.
  using level_groups = std::map<std::int32_t, std::vector<weak_function_container_item>>;
  // (path pattern, description) pairs.
  using listing = std::vector<std::pair<std::string, std::string>>;

  function_list functions;
  function_list wildcard_functions;
  // A node goes when its last registration, and with it the last one below it, goes: a tree of
  // paths registered once (a peer's resend masks) would otherwise keep growing.
  using child_map = std::map<std::string, std::shared_ptr<RoutingMapNode>>;
  child_map children;

  static std::pair<std::vector<std::string>, bool> ParseRegistrationPath(const std::string& path) {
    return detail::parse_registration_path(path);
  }

  // Under the routing lock held exclusively.
  static Registration Add(RoutingMapNode& root, const std::vector<std::string>& parts, bool wildcard,
                          std::shared_ptr<Function> function, AdditionalData additional_data) {
    RoutingMapNode* node = &root;
    for (const std::string& part : parts) {
      std::shared_ptr<RoutingMapNode>& child = node->children[part];
      if (!child) child = std::make_shared<RoutingMapNode>();
      node = child.get();
    }
    function_list& list = wildcard ? node->wildcard_functions : node->functions;
    list.push_back(
        {std::move(function), std::move(additional_data), std::make_shared<threading::recursive_mrsw_mutex>()});
    return {&list, std::prev(list.end()), &root, parts};
  }

  // Under the routing lock held exclusively: takes the registration's item out of its list, then
  // the nodes along its path that hold nothing any more, deepest first.
  static void Remove(const Registration& registration) {
    registration.list->erase(registration.item);
    std::vector<std::pair<RoutingMapNode*, typename child_map::iterator>> path;
    RoutingMapNode* node = registration.root;
    for (const std::string& part : registration.parts) {
      const auto child = node->children.find(part);
      if (child == node->children.end() || !child->second) break;
      path.emplace_back(node, child);
      node = child->second.get();
    }
    for (auto link = path.rbegin(); link != path.rend(); ++link) {
      const RoutingMapNode& child = *link->second->second;
      if (!child.functions.empty() || !child.wildcard_functions.empty() || !child.children.empty()) return;
      link->first->children.erase(link->second);
    }
  }

  // Under the routing lock held shared. A path that leaves the tree early still reaches the
  // wildcard handlers above the point where it left.
  static level_groups Collect(const RoutingMapNode& root, const std::vector<std::string>& parts) {
    level_groups groups;
    const RoutingMapNode* node = &root;
    std::int32_t depth = 0;
    for (const std::string& part : parts) {
      append(groups, -depth, node->wildcard_functions);
      const auto child = node->children.find(part);
      if (child == node->children.end() || !child->second) return groups;
      node = child->second.get();
      ++depth;
    }
    append(groups, -depth, node->functions);
    return groups;
  }

  // Depth first, children in name order; under the routing lock held shared.
  static void Enumerate(const RoutingMapNode& node, const std::string& prefix, listing& out) {
    for (const function_container_item& item : node.functions)
      out.emplace_back(prefix, item.additional_data.description);
    const std::string wildcard = prefix.empty() ? "*" : prefix + ".*";
    for (const function_container_item& item : node.wildcard_functions) {
      out.emplace_back(wildcard, item.additional_data.description);
    }
    for (const auto& [name, child] : node.children) {
      if (child) Enumerate(*child, prefix.empty() ? name : prefix + "." + name, out);
    }
  }

  // The whole listing of a map, taken under its routing lock held shared.
  static listing EnumerateAll(threading::recursive_shared_mutex& routing_lock, const RoutingMapNode& root) {
    std::shared_lock guard(routing_lock);
    listing out;
    Enumerate(root, "", out);
    return out;
  }

  // Removes one registration; from then on no lookup finds it. Unless the calling thread is
  // itself inside a call that holds the registration's lock, waits for those calls to return
  // before the function is released.
  static void Unregister(threading::recursive_shared_mutex& routing_lock, const Registration& registration) {
    std::shared_ptr<Function> function;
    AdditionalData additional_data;
    std::shared_ptr<threading::recursive_mrsw_mutex> lock;
    {
      std::unique_lock guard(routing_lock);
      function_container_item& item = *registration.item;
      function = std::move(item.function);
      additional_data = std::move(item.additional_data);
      lock = std::move(item.lock);
      Remove(registration);
    }
    if (lock && !lock->held_shared_by_this_thread()) {
      std::unique_lock guard(*lock);
      function.reset();
    } else {
      function.reset();
    }
  }

 private:
  static void append(level_groups& groups, std::int32_t key, const function_list& list) {
    if (list.empty()) return;
    auto& group = groups[key];
    for (const function_container_item& item : list) group.push_back({item.function, item.additional_data, item.lock});
  }
};

// A cookie that carries a text for diagnostics (for an event handler: the path, ", " and the
// handler description).
class KeepRegisteredWithDescr : public mi::Exportable<tasklib::keep_registered> {
 public:
  explicit KeepRegisteredWithDescr(std::string description_text) : description(std::move(description_text)) {}

  std::string description;
};

// The cookie of one routing-map registration; its destructor calls owner->Unregister. The owner
// (the routing object) lives at least as long as any of its cookies.
template <typename Owner, typename Registration>
class KeepRegistered final : public KeepRegisteredWithDescr {
 public:
  KeepRegistered(std::string description_text, std::shared_ptr<Owner> owner_object, Registration registered)
      : KeepRegisteredWithDescr(std::move(description_text)),
        owner(std::move(owner_object)),
        registration(std::move(registered)) {}
  KeepRegistered(const KeepRegistered&) = delete;
  KeepRegistered& operator=(const KeepRegistered&) = delete;
  ~KeepRegistered() override {
    try {
      owner->Unregister(registration);
    } catch (const std::exception& e) {
      detail::log_unregister_failure(e, __PRETTY_FUNCTION__);
    }
  }

  std::shared_ptr<Owner> owner;
  Registration registration;
};

// The registration step every kind runs: parse and add under the routing lock held exclusively,
// then hand out a cookie whose release unregisters through `owner`. A refused path registers
// nothing.
template <typename Owner, typename Node>
std::shared_ptr<tasklib::keep_registered> RegisterInMap(std::shared_ptr<Owner> owner,
                                                        threading::recursive_shared_mutex& routing_lock, Node& root,
                                                        const std::string& path, typename Node::function_type function,
                                                        typename Node::additional_data_type additional_data,
                                                        std::string cookie_description) {
  using cookie = KeepRegistered<Owner, typename Node::Registration>;
  std::unique_lock guard(routing_lock);
  const auto [parts, wildcard] = Node::ParseRegistrationPath(path);
  const typename Node::Registration registration =
      Node::Add(root, parts, wildcard, std::make_shared<typename Node::function_type>(std::move(function)),
                std::move(additional_data));
  try {
    return std::make_shared<cookie>(std::move(cookie_description), std::move(owner), registration);
  } catch (...) {
    Node::Remove(registration);
    throw;
  }
}

}  // namespace qel::event_routing::impl
