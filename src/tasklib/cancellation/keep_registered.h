// Registration cookies: whoever registers something (a cancellation callback, an event handler)
// hands out a shared pointer to a keep_registered, and the registration lasts exactly as long as
// the last reference to it.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "mi/interfaces.h"

namespace qel::tasklib {

// An exported framework object without operations of its own.
class keep_registered : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<keep_registered>) const { return 1; }
};

namespace detail {

// Logs a caught exception at the "tasks" log site at error level (fatal for
// qel::exceptions::fatal). Never throws.
void log_task_exception(const std::exception& exception) noexcept;
// The same for an exception that is no std::exception.
void log_unknown_task_exception() noexcept;

}  // namespace detail

// A cookie that runs `action` when it is destroyed. An exception that the action throws is
// logged and swallowed.
template <typename F>
class keep_registered_type final : public mi::Exportable<keep_registered> {
 public:
  explicit keep_registered_type(F action) : action_(std::move(action)) {}
  keep_registered_type(const keep_registered_type&) = delete;
  keep_registered_type& operator=(const keep_registered_type&) = delete;
  ~keep_registered_type() override {
    try {
      action_();
    } catch (const std::exception& e) {
      detail::log_task_exception(e);
    } catch (...) {
      detail::log_unknown_task_exception();
    }
  }

 private:
  F action_;
};

template <typename F>
std::shared_ptr<keep_registered> make_reg_cookie(F action) {
  return std::make_shared<keep_registered_type<std::decay_t<F>>>(std::move(action));
}

}  // namespace qel::tasklib
