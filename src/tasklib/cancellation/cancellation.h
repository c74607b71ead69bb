// Cooperative cancellation: a cancellation source is cancelled once and then runs the callbacks
// registered with it, on the cancelling thread, in registration order. Cancelled work leaves by
// throwing canceled_exception.
#pragma once

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "root/critical_section.h"
#include "root/exceptions.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/versioned_ifc.h"

namespace qel::tasklib {

class cancellation_ifc;

// Called once when a source it is registered with is cancelled. Not owned by that source: its
// registrant keeps it alive until it has removed it again.
class cancellation_callback {
 public:
  virtual void on_cancelled(cancellation_ifc* source) = 0;

 protected:
  ~cancellation_callback() = default;
};

// Slots 2 to 5 after those of versioned_ifc.
class cancellation_ifc : public versioned_ifc {
 public:
  // {69BEFB91-6FC2-4BF3-B2BF-A1F03227BED9}
  static constexpr interface_id id{0x69BEFB91, 0x6FC2, 0x4BF3, {0xB2, 0xBF, 0xA1, 0xF0, 0x32, 0x27, 0xBE, 0xD9}};

  // Cancels and runs the callbacks; true when the source was already cancelled (and nothing ran).
  virtual bool cancel() = 0;
  virtual bool is_cancelled() = 0;
  virtual void add_callback(cancellation_callback* callback) = 0;
  virtual void remove_callback(cancellation_callback* callback) = 0;
};

// The one way cancelled work leaves. Deliberately no std::exception, so that handlers of
// std::exception let it pass; it carries no text.
class canceled_exception : public exceptions::special_handlig_exception_base {
 public:
  ~canceled_exception() override;
};

// A cancellation source. Its state lives in the object itself, with room for the two callbacks
// a run registers, so that a task is made in one allocation.
class cancellation_base : public cancellation_ifc {
 public:
  cancellation_base() = default;
  cancellation_base(const cancellation_base&) = delete;
  cancellation_base& operator=(const cancellation_base&) = delete;
  ~cancellation_base() override = default;

  void* query_interface(const interface_id& iid) override;
  bool cancel() override;
  bool is_cancelled() override;
  // A callback added after the callbacks have run is called at once, on the adding thread, so
  // that a registration racing with the cancellation cannot miss it.
  void add_callback(cancellation_callback* callback) override;
  void remove_callback(cancellation_callback* callback) override;

 private:
  bool is_registered(cancellation_callback* callback) const;

  std::atomic<std::uint8_t> cancelled_{0};
  bool callbacks_ran_ = false;        // under lock_: the list was taken by the cancellation
  threading::critical_section lock_;  // re-entrant: a callback may remove itself or others
  boost::container::small_vector<cancellation_callback*, 2> callbacks_;  // under lock_, in registration order
};

namespace detail {

// A cancellation callback that runs a function; shared by the source's registrant and its cookie.
// A function may release its own cookie (and with it the last other reference to itself), so
// it keeps itself alive while it runs.
template <typename F>
class function_callback final : public cancellation_callback,
                                public std::enable_shared_from_this<function_callback<F>> {
 public:
  explicit function_callback(F function) : function_(std::move(function)) {}
  void on_cancelled(cancellation_ifc*) override {
    const auto keep_alive = this->weak_from_this().lock();
    function_();
  }

 private:
  F function_;
};

template <typename F>
std::shared_ptr<cancellation_callback> make_function_callback(F function) {
  return std::make_shared<function_callback<std::decay_t<F>>>(std::move(function));
}

}  // namespace detail

// Registers `function` (called without arguments, on the cancelling thread) with one source and
// returns a cookie whose destruction removes it again. A null source registers nothing and gives
// an empty cookie. When the source is already cancelled the function runs at once. The source
// must outlive the cookie.
template <typename F>
std::shared_ptr<keep_registered> register_cancellation_callback(cancellation_ifc* source, F function) {
  if (source == nullptr) return {};
  auto callback = detail::make_function_callback(std::move(function));
  source->add_callback(callback.get());
  return make_reg_cookie([source, callback] { source->remove_callback(callback.get()); });
}

}  // namespace qel::tasklib
