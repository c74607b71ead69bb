// A minimal routing object over the routing map for tests: registers, collects, lists and
// dispatches like the real routers do (collect under the routing lock, then call each live
// handler under its registration's lock held shared, deepest level first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/routing_map.h"

namespace qel::event_routing::testing {

struct test_additional_data {
  std::string description;
};

using test_handler = std::function<void(const std::string& path)>;
using test_node = impl::RoutingMapNode<test_handler, test_additional_data>;

class test_routing : public std::enable_shared_from_this<test_routing> {
 public:
  std::shared_ptr<tasklib::keep_registered> Register(const std::string& path, test_handler handler,
                                                     const std::string& description) {
    return impl::RegisterInMap(shared_from_this(), lock_, *root_, path, std::move(handler),
                               test_additional_data{description}, path + ", " + description);
  }

  test_node::level_groups Collect(const std::string& path) {
    std::shared_lock guard(lock_);
    return test_node::Collect(*root_, impl::detail::split_dispatched_path(path));
  }

  // (level, description) of each collected registration in dispatch order.
  std::vector<std::pair<std::int32_t, std::string>> Plan(const std::string& path) {
    std::vector<std::pair<std::int32_t, std::string>> plan;
    for (const auto& [key, items] : Collect(path)) {
      for (const auto& item : items) plan.emplace_back(-key, item.additional_data.description);
    }
    return plan;
  }

  test_node::listing Enumerate() {
    std::shared_lock guard(lock_);
    test_node::listing out;
    test_node::Enumerate(*root_, "", out);
    return out;
  }

  // The nodes of the tree below its root.
  std::size_t NodeCount() {
    std::shared_lock guard(lock_);
    return count_below(*root_);
  }

  // Runs collected groups; a registration that has gone is skipped.
  static void Run(const test_node::level_groups& groups, const std::string& path) {
    for (const auto& [key, items] : groups) {
      for (const auto& item : items) {
        std::shared_lock guard(*item.lock);
        if (const auto handler = item.function.lock()) (*handler)(path);
      }
    }
  }

  void Dispatch(const std::string& path) { Run(Collect(path), path); }

  void Unregister(const test_node::Registration& registration) { test_node::Unregister(lock_, registration); }

 private:
  static std::size_t count_below(const test_node& node) {
    std::size_t count = 0;
    for (const auto& [name, child] : node.children) count += 1 + count_below(*child);
    return count;
  }

  std::shared_ptr<test_node> root_ = std::make_shared<test_node>();
  threading::recursive_shared_mutex lock_;
};

}  // namespace qel::event_routing::testing
