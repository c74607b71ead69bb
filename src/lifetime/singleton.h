// Lifetime singletons: created on first use by exactly one thread while the others wait, and
// destroyed by the module's at-exit list at their longevity (highest first; among equal
// longevities the newest first). A destroyed singleton is not created again and a failed one
// is not retried.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "lifetime/at_exit.h"
#include "lifetime/manual_reset_event.h"
#include "root/exceptions.h"

namespace qel::lifetime {

class object_already_destroyed : public exceptions::error {
 public:
  object_already_destroyed();
  ~object_already_destroyed() override;
};

class object_creation_error : public exceptions::error {
 public:
  object_creation_error();
  ~object_creation_error() override;
};

template <std::uint32_t Longevity>
struct const_longevity_traits {
  static constexpr std::uint32_t longevity() noexcept { return Longevity; }
};

template <typename T>
struct default_object_traits {
  static T* create() { return new T(); }
  static void destroy(T* object) noexcept { delete object; }
};

// The object is an empty shared pointer that its owner fills later.
template <typename T>
struct empty_shared_ptr_traits : default_object_traits<std::shared_ptr<T>> {};

namespace impl {

class lifetime_creation_monitor_holder;

// The reserved address that marks a failed object and a finished creation.
inline void* const sentinel = reinterpret_cast<void*>(std::uintptr_t{1});

// Zero-initialised static memory: every field starts null.
struct lifetime_object {
  std::atomic<void*> object;                        // null, sentinel (failed) or the object
  std::atomic<std::exception_ptr*> creation_error;  // what made creation fail, when anything
  std::atomic<void*> monitor;                       // null, a live monitor or sentinel (settled)

  // The object; object_already_destroyed after teardown; the creation's error when it failed.
  void* get_object() const;
  // Inline: a look that many callers make before they ask for the object.
  bool is_alive() const noexcept {
    void* const current = object.load(std::memory_order_acquire);
    return current != nullptr && current != sentinel;
  }
  // The at-exit action of a singleton: forget the error and hand out the object to destroy.
  void* release_for_destruction() noexcept;
};

class lifetime_creation_monitor_holder {
 public:
  // A counted reference to a monitor; the last one frees it.
  class reference {
   public:
    reference() = default;
    reference(const reference&) = delete;
    reference& operator=(const reference&) = delete;
    ~reference() { reset(); }
    void reset() noexcept;
    explicit operator bool() const noexcept { return holder_ != nullptr; }
    void wait() { holder_->event_.wait(); }

   private:
    friend class lifetime_creation_monitor_holder;
    lifetime_creation_monitor_holder* holder_ = nullptr;
  };

  // True when the caller is to create; else false, with a reference to the live monitor when
  // a creation is under way.
  static bool begin_creation(lifetime_object& object, reference& monitor);
  // Settles a creation with the object or the sentinel and wakes the waiters.
  static void set_created(lifetime_object& object, void* value);

 private:
  std::atomic<std::uint32_t> references_{1};
  manual_reset_event event_;
};

[[noreturn]] void throw_not_in_static_memory();
void store_creation_error(lifetime_object& object, std::exception_ptr error) noexcept;

}  // namespace impl

template <typename T, typename LongevityTraits, typename ObjectTraits = default_object_traits<T>>
class basic_singleton {
 public:
  // The lifetime object, creating the singleton on first use.
  static impl::lifetime_object& create_lifetime_object() {
    if (storage_.static_memory_guard.load(std::memory_order_relaxed) != 0) impl::throw_not_in_static_memory();
    if (impl::lifetime_object* ready = storage_.ready.load(std::memory_order_acquire)) return *ready;
    impl::lifetime_creation_monitor_holder::reference monitor;
    if (impl::lifetime_creation_monitor_holder::begin_creation(storage_.object, monitor)) {
      create_as_creator();
    } else if (monitor) {
      monitor.wait();
    }
    return storage_.object;
  }

  static T& instance() { return *static_cast<T*>(create_lifetime_object().get_object()); }

  // Created and neither failed nor destroyed; never creates, never throws.
  static bool is_alive() noexcept { return storage_.object.is_alive(); }

 private:
  struct storage_type {
    std::atomic<T*> creation_slot;
    impl::lifetime_object object;
    std::atomic<std::uint8_t> static_memory_guard;
    std::atomic<impl::lifetime_object*> ready;
  };

  // Destroys what creation left behind and settles the creation as failed, unless it succeeded.
  struct creation_guard {
    bool settled = false;
    ~creation_guard() {
      if (settled) return;
      if (T* object = storage_.creation_slot.exchange(nullptr)) ObjectTraits::destroy(object);
      impl::lifetime_creation_monitor_holder::set_created(storage_.object, impl::sentinel);
    }
  };

  static T* create_object() {
    try {
      return ObjectTraits::create();
    } catch (...) {
      impl::store_creation_error(storage_.object, std::current_exception());
      throw;
    }
  }

  static void create_as_creator() {
    creation_guard guard;
    storage_.creation_slot.store(create_object());
    if (storage_.static_memory_guard.load(std::memory_order_relaxed) != 0) impl::throw_not_in_static_memory();
    create_at_exit_action_node(LongevityTraits::longevity(), [] {
      if (void* object = storage_.object.release_for_destruction()) ObjectTraits::destroy(static_cast<T*>(object));
    });
    impl::lifetime_creation_monitor_holder::set_created(storage_.object, storage_.creation_slot.load());
    storage_.creation_slot.store(nullptr);
    guard.settled = true;
    storage_.ready.store(&storage_.object, std::memory_order_release);
  }

  static constinit inline storage_type storage_{};
};

}  // namespace qel::lifetime
