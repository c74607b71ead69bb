// The module's at-exit list: actions with a longevity, run highest longevity first (among
// equal longevities the most recently registered first) when the program ends, when the
// process's on-exit store calls this module's levels back, or when a host unloads the module.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/windef.h"

namespace qel::lifetime {

class at_exit_action_node_base {
 public:
  explicit at_exit_action_node_base(std::uint32_t longevity) : longevity_(longevity) {}
  at_exit_action_node_base(const at_exit_action_node_base&) = delete;
  at_exit_action_node_base& operator=(const at_exit_action_node_base&) = delete;
  virtual ~at_exit_action_node_base();
  virtual std::uint32_t longevity() const noexcept { return longevity_; }
  virtual void run() = 0;

  // Written by the pusher before the node is published and afterwards only by the one run of
  // the list, so it needs no atomic access.
  at_exit_action_node_base* next = nullptr;

 private:
  std::uint32_t longevity_;
};

template <typename Action>
class at_exit_action_node final : public at_exit_action_node_base {
 public:
  at_exit_action_node(std::uint32_t longevity, Action action)
      : at_exit_action_node_base(longevity), action_(std::move(action)) {}
  void run() override { action_(); }

 private:
  Action action_;
};

namespace impl {

// Ownership passes to the list: pushes the node, hooks the list into the exit paths and files
// the node's longevity with the module's levels. Any thread, any time before the list has run.
void register_at_exit_action_node(std::unique_ptr<at_exit_action_node_base> node);

extern constinit std::atomic<std::uint8_t> terminating_flag;

class at_exit_actions {
 public:
  // Hooks the list into the runtime library's exit handlers and the after-main list, once. The
  // program calls it at a fixed place of its start-up; otherwise the first node filed hooks it.
  static void register_to_c_atexit();
  // Runs and destroys every node whose longevity is at least `threshold`, highest first.
  // Only one run may be under way at a time.
  static void execute(std::uint32_t threshold);
  // Set when a run starts; the task library reads it around every run.
  static bool terminating() noexcept { return terminating_flag.load(std::memory_order_relaxed) != 0; }
  // Set when the runtime library's exit processing runs the list.
  static bool runtime_exiting() noexcept;
  // A manual-reset event of the platform layer, signalled when a run starts; created on first
  // use, already signalled when created after termination began. qel::exceptions::error
  // "Cannot create event" when it cannot be created.
  static platform::HANDLE termination_event();

 private:
  friend void register_at_exit_action_node(std::unique_ptr<at_exit_action_node_base> node);
  static void push(at_exit_action_node_base* node) noexcept;
  static void unlink(at_exit_action_node_base* node, at_exit_action_node_base* predecessor) noexcept;
  static void run_action(std::unique_ptr<at_exit_action_node_base> node);
};

}  // namespace impl

template <typename Action>
void create_at_exit_action_node(std::uint32_t longevity, Action action) {
  impl::register_at_exit_action_node(std::make_unique<at_exit_action_node<Action>>(longevity, std::move(action)));
}

}  // namespace qel::lifetime
