// The process's on-exit callback store: the main executable keeps it and runs it after `main`,
// highest priority first (among equal priorities the newest first). Every module of the process
// hands its longevity levels to it through the exported registration function, so that the
// singletons of all modules die in one global order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "lifetime/callback_list.h"
#include "platform/windef.h"
#include "root/exceptions.h"

namespace qel::storage {

class callback_store;

class exit_callback_not_found_exception : public exceptions::error {
 public:
  exit_callback_not_found_exception();
  ~exit_callback_not_found_exception() override;
};

// {id, weak pointer to the store}; id 0 is empty.
class callback_cookie {
 public:
  callback_cookie() = default;
  callback_cookie(std::uint32_t id, std::weak_ptr<callback_store> store) : id_(id), store_(std::move(store)) {}
  callback_cookie(callback_cookie&& other) noexcept;
  callback_cookie& operator=(callback_cookie&& other) noexcept;
  ~callback_cookie() { reset(); }

  // Removes the callback from the store when the store still exists, and clears the cookie.
  void reset();
  std::uint32_t id() const noexcept { return id_; }

 private:
  friend class callback_store;
  std::uint32_t id_ = 0;
  std::weak_ptr<callback_store> store_;
};

class callback_store : public std::enable_shared_from_this<callback_store> {
 public:
  virtual ~callback_store();
  virtual void remove(callback_cookie& cookie);

  callback_cookie add(std::function<void()> function, platform::HMODULE module, std::uint32_t priority);
  // Runs the pending callbacks one at a time outside the lock, each with its module pinned;
  // also those added meanwhile. qel::exceptions::error when a module is gone.
  void run_all();

  std::size_t pending_count() { return callbacks_.pending_count(); }
  std::size_t done_count() { return callbacks_.done_count(); }

 private:
  struct registration {
    std::function<void()> function;
    platform::HMODULE module;
  };
  lifetime::prioritized_callbacks<registration> callbacks_;
};

// The holder that the exported registration function hands to another module. Its table is
// fixed: 0 destructor, 1 release (destroys the holder), 2 cookie.
class callback_cookie_holder_ifc {
 public:
  virtual ~callback_cookie_holder_ifc();
  virtual void release() = 0;
  virtual std::uint32_t cookie() const = 0;
};

class callback_cookie_holder final : public callback_cookie_holder_ifc {
 public:
  explicit callback_cookie_holder(callback_cookie cookie) : cookie_(std::move(cookie)) {}
  void release() override { delete this; }
  std::uint32_t cookie() const override { return cookie_.id(); }

 private:
  callback_cookie cookie_;  // unregisters when the holder goes
};

// The function object of one registration, on the registering module's side.
class callback_data {
 public:
  explicit callback_data(std::function<void()> function) : function_(std::move(function)) {}
  void invoke() const { function_(); }

 private:
  std::function<void()> function_;
};

// Releasing the wrapper releases the holder (unregistering the callback), then the data.
class callback_cookie_wrapper {
 public:
  callback_cookie_wrapper(callback_cookie_holder_ifc* holder, std::shared_ptr<callback_data> data)
      : holder_(holder), data_(std::move(data)) {}
  callback_cookie_wrapper(const callback_cookie_wrapper&) = delete;
  callback_cookie_wrapper& operator=(const callback_cookie_wrapper&) = delete;
  ~callback_cookie_wrapper();
  std::uint32_t cookie() const { return holder_->cookie(); }

 private:
  callback_cookie_holder_ifc* holder_;
  std::shared_ptr<callback_data> data_;
};

// Registers through the main executable's exported function. Empty when the executable has no
// store yet; exit_callback_not_found_exception when it exports no registration function.
std::shared_ptr<callback_cookie_wrapper> register_on_exit_callback(std::function<void()> function,
                                                                   platform::HMODULE module, std::uint32_t priority);

namespace detail {

// The process's store, created on first use; empty before static initialisation recorded
// its start time. Its creator adds the store's run to the after-main list.
std::shared_ptr<callback_store> get_on_exit_callback_store();

// Calls the function object of the callback_data given to it.
void invoke_callback(void* data);

// Tests only: the recorded start time (0: static initialisation has not reached it).
std::uint64_t start_time();
void set_start_time(std::uint64_t ticks);

}  // namespace detail
}  // namespace qel::storage
