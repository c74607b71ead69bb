/*
 * Keeps cookies in a vector under a lock and empties it from the back, which both destructors do
 * through clear.
 */
#include "tasklib/cancellation/registrations.h"

#include <mutex>
#include <utility>

namespace qel::tasklib {

registrations::~registrations() { clear(); }

void registrations::add(std::shared_ptr<keep_registered> cookie) {
  if (!cookie) return;
  std::lock_guard guard(lock_);
  cookies_.push_back(std::move(cookie));
}

void registrations::clear() {
  for (;;) {
    // Declared outside the locked block, so the cookie dies after the guard; whatever its action
    // adds is picked up by the next round.
    std::shared_ptr<keep_registered> last;
    {
      std::lock_guard guard(lock_);
      if (cookies_.empty()) return;
      last = std::move(cookies_.back());
      cookies_.pop_back();
    }
  }
}

std::size_t registrations::size() const {
  std::lock_guard guard(lock_);
  return cookies_.size();
}

keep_registered_container::keep_registered_container(std::vector<std::shared_ptr<keep_registered>> cookies) {
  for (auto& cookie : cookies) add(std::move(cookie));
}

keep_registered_container::~keep_registered_container() { clear(); }

}  // namespace qel::tasklib
