// The module's longevity levels of 200000 and above, each handed to the process's on-exit
// callback store, which calls them back from the highest down so that the singletons of every
// module of the process are destroyed in one global order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qel_test_hooks.h"

namespace qel::storage {
class callback_cookie_wrapper;
}

namespace qel::lifetime::impl {

class longevity_levels {
 public:
  // Files a longevity after its node was pushed; never throws a standard exception.
  static void file(std::uint32_t longevity) noexcept;
  // The store's callback: runs the list down to the highest registered level.
  static void on_level_callback();
  // The runtime library's exit processing destroys the levels (releasing their cookies).
  static void destroy();

#if QEL_TEST_HOOKS
  // For tests: the levels registered and those still waiting for the store.
  static std::vector<std::uint32_t> registered_levels();
  static std::vector<std::uint32_t> pending_levels();
#endif  // QEL_TEST_HOOKS

 private:
  static longevity_levels& instance();
  bool register_level(std::uint32_t longevity);
  void retry_pending();

  std::recursive_mutex lock_;
  std::vector<std::uint32_t> registered_;
  std::vector<std::uint32_t> pending_;
  std::vector<std::shared_ptr<storage::callback_cookie_wrapper>> cookies_;
};

}  // namespace qel::lifetime::impl
