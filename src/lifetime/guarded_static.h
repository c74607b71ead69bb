// The guarded static holder: a simpler singleton form for objects that must outlive the at-exit
// list (the module registry, the operating-system version facts). Its static destructor marks
// it destroyed; a request after that is fatal (0xC0000005, "Singleton already destroyed").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qel::lifetime {

namespace impl {
[[noreturn]] void throw_singleton_already_destroyed();
}

template <typename T>
class guarded_static_holder {
 public:
  static constexpr std::uint32_t destroyed_state = 0xA552F188;

  constexpr guarded_static_holder() = default;
  guarded_static_holder(const guarded_static_holder&) = delete;
  guarded_static_holder& operator=(const guarded_static_holder&) = delete;
  ~guarded_static_holder() { destroy(); }

  // What the destructor does, for a holder whose end the program places itself: marks it
  // destroyed and releases the object.
  void destroy() {
    state_.store(destroyed_state, std::memory_order_release);
    std::lock_guard guard(creation_lock_);
    published_.store(false, std::memory_order_release);
    object_.reset();
  }

  // A copy of the object, creating it with `create` (returning std::shared_ptr<T>) on first use.
  template <typename Create>
  std::shared_ptr<T> get(Create&& create) {
    if (published_.load(std::memory_order_acquire)) return object_;
    if (state_.load(std::memory_order_acquire) == destroyed_state) impl::throw_singleton_already_destroyed();
    std::lock_guard guard(creation_lock_);
    if (state_.load(std::memory_order_acquire) == destroyed_state) impl::throw_singleton_already_destroyed();
    if (!object_) {
      object_ = create();
      published_.store(true, std::memory_order_release);
    }
    return object_;
  }

 private:
  std::shared_ptr<T> object_;  // written under the lock before publication and by the destructor
  std::mutex creation_lock_;
  std::atomic<bool> published_{false};
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace qel::lifetime
